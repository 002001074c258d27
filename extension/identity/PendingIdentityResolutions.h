#pragma once

#include "extension/identity/TokenBytes.h"
#include "foundation/Uuid.h"

#include <optional>
#include <unordered_map>
#include <vector>

namespace halvern {

// The flows held while the identity of their audit token is resolved: one entry per token, so
// that one resolution runs per token, and a ticket per entry, so that only that resolution's
// current run may release the flows. A plain value without a lock: one queue owns each instance.
template <typename Flow>
class PendingIdentityResolutions {
public:
    struct Pending {
        // The one resolution run that may complete this entry.
        Uuid ticket;
        std::unordered_map<Uuid, Flow> flows;
    };

    // Holds `flow` for `token`. Returns a new ticket when the flow opened the entry (the caller then
    // starts the one resolution carrying it), nothing when it joined a running resolution.
    std::optional<Uuid> join(Flow flow, const Uuid& identifier, const TokenBytes& token) {
        const auto found = entries.find(token);
        if (found != entries.end()) {
            found->second.flows.insert_or_assign(identifier, std::move(flow));
            return std::nullopt;
        }
        Pending pending{Uuid::random(), {}};
        pending.flows.emplace(identifier, std::move(flow));
        const Uuid ticket = pending.ticket;
        entries.emplace(token, std::move(pending));
        return ticket;
    }

    // Opens an entry for `token` with no flow yet, for a resolution begun before its flows come (they join
    // it). Returns its ticket; nothing when an entry is open already.
    std::optional<Uuid> open(const TokenBytes& token) {
        if (entries.contains(token)) {
            return std::nullopt;
        }
        const Uuid ticket = Uuid::random();
        entries.emplace(token, Pending{ticket, {}});
        return ticket;
    }

    bool isCurrent(const TokenBytes& token, const Uuid& ticket) const {
        const auto found = entries.find(token);
        return found != entries.end() && found->second.ticket == ticket;
    }

    // The held flows, ending the entry; nothing when the ticket is stale.
    std::optional<std::vector<Flow>> take(const TokenBytes& token, const Uuid& ticket) {
        const auto found = entries.find(token);
        if (found == entries.end() || !(found->second.ticket == ticket)) {
            return std::nullopt;
        }
        std::vector<Flow> flows;
        flows.reserve(found->second.flows.size());
        for (auto& [identifier, flow] : found->second.flows) {
            flows.push_back(std::move(flow));
        }
        entries.erase(found);
        return flows;
    }

    // Lets one flow go; an entry left without flows ends, so its resolution releases nothing.
    void remove(const Uuid& identifier, const TokenBytes& token) {
        const auto found = entries.find(token);
        if (found == entries.end()) {
            return;
        }
        found->second.flows.erase(identifier);
        if (found->second.flows.empty()) {
            entries.erase(found);
        }
    }

    void removeAll() { entries.clear(); }

    std::size_t size() const { return entries.size(); }

private:
    std::unordered_map<TokenBytes, Pending, TokenBytesHash> entries;
};

} // namespace halvern
