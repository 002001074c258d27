#pragma once

#include "shared/ownership/TrafficSourceIdentity.h"
#include "extension/provider/FlowIdentifierHash.h"
#include "foundation/Record.h"
#include "foundation/Uuid.h"
#include "shared/records/TrafficAccountingEvent.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace halvern {

// The start of the minute that holds `seconds` (since 1970), in whole seconds: cut towards zero.
std::int64_t minuteStart(double seconds);

// Identities and evidence never change once made, so the flows of one identity share one copy of each.
using IdentityRef = std::shared_ptr<const TrafficSourceIdentity>;
using EvidenceRef = std::shared_ptr<const TrafficSourceEvidence>;

// The shared unidentified identity.
const IdentityRef& unidentifiedIdentity();

// Where the bytes of a flow awaiting its identity are parked: per minute and connection.
struct AccountingPendingBucket {
    // The start of a minute, in whole seconds since 1970.
    std::int64_t minute = 0;
    std::optional<TrafficConnectionContext> connection;

    auto fields() const { return std::tie(minute, connection); }
    friend bool operator==(const AccountingPendingBucket& a, const AccountingPendingBucket& b) {
        return sameFields(a, b);
    }
};

// Turns the cumulative byte counts of flow reports into accounting events, charged to each flow's identity.
// A flow whose identity is still being resolved has its new bytes parked per minute and connection until
// the identity is settled. Every event of a flow carries the time its first bytes were counted.
// A plain value without a lock: the provider's state queue owns it.
class TrafficAccountingTracker {
public:
    using PendingBucket = AccountingPendingBucket;
    using PendingMap = std::unordered_map<PendingBucket, TrafficAccountingEvent>;

    struct State {
        std::int64_t inbound = 0;
        std::int64_t outbound = 0;
        bool closed = false;
        // Null while the flow awaits its identity.
        IdentityRef identity;
        EvidenceRef source;
        std::optional<TrafficConnectionContext> connection;
        PendingMap pending;
        // When the flow's first bytes were counted.
        std::optional<double> firstTimestamp;
    };

    static constexpr std::int64_t defaultPendingCapacity = 4096;

    explicit TrafficAccountingTracker(std::int64_t pendingCapacity = defaultPendingCapacity)
        : capacity(pendingCapacity) {}

    // Registers a flow; true when it now awaits its identity. Without an identity and with the awaiting
    // flows at capacity, the flow is filed under the unidentified identity instead.
    bool track(const Uuid& flow, IdentityRef identity, EvidenceRef source,
               std::optional<TrafficConnectionContext> connection);
    void updateConnection(const std::optional<TrafficConnectionContext>& connection, const Uuid& flow);
    void replaceIdentity(const Uuid& flow, IdentityRef identity, EvidenceRef source);
    std::vector<TrafficAccountingEvent> record(const Uuid& flow, std::int64_t inbound, std::int64_t outbound,
                                               bool closed, double now);
    bool isAwaitingIdentity(const Uuid& flow) const;
    std::vector<TrafficAccountingEvent> rebind(const Uuid& flow, IdentityRef identity, EvidenceRef source);
    static std::vector<TrafficAccountingEvent>
    coalescePendingBuckets(const PendingMap& pending, const TrafficSourceIdentity& identity,
                           const TrafficSourceEvidence& source, const std::optional<double>& firstTimestamp);
    std::vector<TrafficAccountingEvent> closeAll();

    std::int64_t pendingCount() const { return awaiting; }
    std::int64_t pendingCapacity() const { return capacity; }
    std::size_t flowCount() const { return flows.size(); }

private:
    std::unordered_map<Uuid, State, FlowIdentifierHash> flows;
    std::int64_t awaiting = 0;
    std::int64_t capacity;
};

} // namespace halvern
