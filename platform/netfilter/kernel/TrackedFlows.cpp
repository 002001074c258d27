/*
 * Keeps two tables in step: flows by key, and keysByFlow from each identifier (a flow's own and
 * its holders') to that key. erase removes every identifier before the flow, and named drops an
 * identifier whose key has no flow.
 */
#include "platform/netfilter/kernel/TrackedFlows.h"

namespace halvern::netfilter::kernel {

TrackedFlows::iterator TrackedFlows::add(const FlowKey& key, TrackedFlow tracked) {
    // Read before `tracked` is moved into the table.
    const Uuid identifier = tracked.flow->identifier;
    const auto [it, inserted] = flows.emplace(key, std::move(tracked));
    if (!inserted) {
        return flows.end();
    }
    keysByFlow.emplace(identifier, key);
    fileHolders(it);
    return it;
}

void TrackedFlows::fileHolders(iterator it) {
    // emplace keeps identifiers filed already, so calling this again after more holders were
    // judged adds only the new ones.
    for (const auto& holderFlow : it->second.holders.flows) {
        keysByFlow.emplace(holderFlow->identifier, it->first);
    }
}

void TrackedFlows::erase(iterator it) {
    keysByFlow.erase(it->second.flow->identifier);
    for (const auto& holderFlow : it->second.holders.flows) {
        keysByFlow.erase(holderFlow->identifier);
    }
    flows.erase(it);
}

TrackedFlows::iterator TrackedFlows::named(const Uuid& identifier) {
    const auto key = keysByFlow.find(identifier);
    if (key == keysByFlow.end()) {
        return flows.end();
    }
    const auto it = flows.find(key->second);
    if (it == flows.end()) {
        keysByFlow.erase(key);
    }
    return it;
}

void TrackedFlows::clear() {
    flows.clear();
    keysByFlow.clear();
}

} // namespace halvern::netfilter::kernel
