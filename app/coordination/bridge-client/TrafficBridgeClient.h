#pragma once

#include "shared/bridge/TrafficBridgeUsageReply.h"
#include "foundation/Uuid.h"
#include "shared/ownership/ObservedOwnerRegistry.h"
#include "shared/records/TrafficDetailTotals.h"
#include "shared/records/TrafficDetailsReply.h"
#include "shared/records/TrafficSourceUsage.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvern {

namespace app {
class Settings;
}

inline constexpr double trafficBridgeCallTimeout = 4.0;
// After a usage or reset call that the helper failed, queries are answered locally for this long.
inline constexpr double trafficQueryBackoffInterval = 20.0;
inline constexpr double rulePublicationRetryDelay = 2.0;
inline constexpr std::size_t maximumRulePublicationBytes = 262'144;
// A current network is sent with the rules for this long.
inline constexpr double networkIdentityValidity = 60.0;
// The same network is sent again once this much time has passed.
inline constexpr double networkIdentityRefreshInterval = 20.0;
// The further attempts the coordinator gives a publication; the inspector's republication takes 2.
inline constexpr int coordinatorPublicationAttempts = 10;

using TrafficTotalsByIdentifier = std::map<std::string, TrafficByteTotals>;

// The app's side of the traffic bridge helper: one operation per call, answered within
// trafficBridgeCallTimeout seconds, by a helper that must be signed as the helper. The repeated ledger
// queries (usage, network usage, live usage) each keep one connection while it answers (a failure, a
// time-out or a hang-up ends it, and the next query connects and checks the helper again); every other
// call has a connection of its own. With the state the calls share (publication generation, query back-off,
// current network, the sources of the last usage reply). Negative byte counts in a reply are read as 0. Callers are on the GUI thread; every
// completion runs exactly once, on the GUI thread, after the call returns, unless an operation says
// otherwise; completions of calls still under way when the client goes are dropped. Times are seconds
// since 1970.
class TrafficBridgeClient {
public:
    using OwnerRegistryPublisher = std::function<void(const ObservedOwnerRegistry& registry)>;

    // Reads the history policy of publications from `settings`; hands the owner registry of every usage
    // and live-usage reply that carries one to `publishObservedOwners` (the catalogue's publication).
    TrafficBridgeClient(const app::Settings& settings, OwnerRegistryPublisher publishObservedOwners);
    ~TrafficBridgeClient();
    TrafficBridgeClient(const TrafficBridgeClient&) = delete;
    TrafficBridgeClient& operator=(const TrafficBridgeClient&) = delete;

    // Usage per identifier over the window; none when the helper did not answer with a readable reply or
    // queries are backing off. The reply's sources are kept for trafficSourceRows.
    void requestTrafficUsage(double since, double until,
                             std::function<void(std::optional<TrafficTotalsByIdentifier> totals)> completion);

    // The bytes in and out of every identifier since `start` (on one saved network, or on all), summed and
    // held at the largest 64-bit count; none on any failure.
    void requestQuotaUsage(double start, std::optional<Uuid> networkIdentifier,
                           std::function<void(std::optional<std::int64_t> total)> completion);

    // The live usage reply for the window; none on any failure.
    void requestLiveUsage(double since, double until,
                          std::function<void(std::optional<TrafficBridgeUsageReply> reply)> completion);

    // The connection details of the identifiers since `since`; none on any failure. While queries are
    // backing off, or when the query cannot be encoded, the completion runs at once, before this returns.
    void requestTrafficDetails(std::vector<std::string> identifiers, bool excludesInitialMinute, double since,
                               std::function<void(std::optional<TrafficDetailsReply> reply)> completion);

    // Asks the helper to reset its ledger; the completion says whether it did (false also while queries
    // are backing off).
    void resetTrafficLedger(std::function<void(bool reset)> completion);

    // Whether the helper cleared its server-name history.
    void sendClearDomainHistory(std::function<void(bool cleared)> completion);

    // Publishes the blocked identifiers with the history policy of the settings and the current network; a
    // failed attempt is repeated rulePublicationRetryDelay seconds later while further attempts remain and
    // no newer publication has started. True once the helper accepted it. A publication that cannot be
    // sent at all (too large, no valid policy) completes false at once, before this returns.
    void publishBlockedIdentifiers(std::vector<std::string> identifiers,
                                   std::function<void(bool accepted)> completion, int furtherAttempts);

    // Records the saved network in use (none: no saved network) at `now`; whether the caller should
    // publish again: the network changed, or it is the same one and networkIdentityRefreshInterval passed.
    bool updateCurrentNetworkID(std::optional<Uuid> networkIdentifier, double now);

    // Where the bytes of one row came from, as the last usage reply says: at most five lines of source and
    // byte count, largest first, after an explanation for the pseudo identifiers; empty when nothing is
    // known. `leftOut`: the bytes per identifier that the period the row shows does not count (a session's
    // first minute before it began), taken off that identifier's sources, the largest first, so that no
    // source line says more than its row.
    std::string trafficSourceRows(const std::string& identifier, const TrafficTotalsByIdentifier& leftOut = {}) const;

    // The identifiers of the latest publication (empty until the first of the run).
    const std::vector<std::string>& latestPublicationIdentifiers() const;
    // The source rows of the latest usage reply.
    const std::vector<TrafficSourceUsage>& latestTrafficSources() const;
    // The saved network that publications carry.
    std::optional<Uuid> currentNetworkID() const;

private:
    struct State;
    // Shared with the calls under way, which hold it weakly.
    std::shared_ptr<State> state;
};

} // namespace halvern
