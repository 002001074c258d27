/*
 * Declares, for each of the two services, which selectors it accepts and the argument kinds of
 * each, and looks up a selector's kinds across both; callHelper and KeptHelperCall build their
 * one-selector interfaces from that lookup.
 */
#include "shared/bridge/TrafficBridgeContract.h"

namespace halvern::trafficbridge {

using xpc::ValueKind;

xpc::Interface ledgerInterface() {
    return xpc::Interface()
        .add(selectors::recordLedgerEvents, {ValueKind::data})
        .add(selectors::usage, {ValueKind::real, ValueKind::real})
        .add(selectors::networkUsage, {ValueKind::text, ValueKind::real, ValueKind::real})
        .add(selectors::liveUsage, {ValueKind::real, ValueKind::real})
        .add(selectors::trafficDetails, {ValueKind::data, ValueKind::real, ValueKind::real})
        .add(selectors::resetLedger, {})
        .add(selectors::readBlockedRules, {})
        .add(selectors::readBlockedRulesUnlessRevision, {ValueKind::text});
}

xpc::Interface rulesInterface() {
    return xpc::Interface()
        .add(selectors::publishBlockedRules, {ValueKind::data})
        .add(selectors::clearDomainHistory, {})
        .add(selectors::saveFilterConfiguration, {ValueKind::data});
}

// Any service other than rules gets the ledger interface.
xpc::Interface interface(Service service) {
    return service == Service::rules ? rulesInterface() : ledgerInterface();
}

// Searches ledger first, then rules, so a selector declared by both takes the ledger's kinds; one
// declared by neither gives nullopt, which the callers answer as unreachable.
std::optional<std::vector<ValueKind>> argumentKinds(const std::string& selector) {
    for (const auto service : {Service::ledger, Service::rules}) {
        const auto declared = interface(service);
        // The interface is rebuilt on each lookup, so the returned kinds are copied out before it
        // goes away.
        if (const auto* kinds = declared.argumentKinds(selector)) {
            return *kinds;
        }
    }
    return std::nullopt;
}

} // namespace halvern::trafficbridge
