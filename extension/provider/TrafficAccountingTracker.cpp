/*
 * Accounts bytes per flow, keyed by flow UUID. A flow tracked with an identity yields events
 * straight from record. A flow tracked without one parks its byte deltas in minute buckets until
 * rebind gives it an identity and releases them, or until closeAll rebinds it as unidentified. The
 * awaiting count caps how many flows may park at once; a flow past the cap is counted as
 * unidentified from the start.
 */
#include "extension/provider/TrafficAccountingTracker.h"

#include "extension/provider/SourceEvidence.h"
#include "foundation/Saturating.h"

#include <algorithm>
#include <cmath>

namespace halvern {

// Truncates toward zero to a whole minute: 125.9 gives 120, -61 gives -60, and NaN or infinity
// gives 0.
std::int64_t minuteStart(double seconds) {
    // Clamped so that no time, however odd, makes the cast overflow.
    constexpr double limit = 9.2e18;
    if (!std::isfinite(seconds)) {
        return 0;
    }
    const double minutes = std::trunc(std::clamp(seconds, -limit, limit) / 60.0);
    return static_cast<std::int64_t>(minutes) * 60;
}

const IdentityRef& unidentifiedIdentity() {
    // One identity record, made on first use, is shared by every flow counted as unidentified.
    static const IdentityRef shared =
        std::make_shared<const TrafficSourceIdentity>(TrafficSourceIdentity::unidentified());
    return shared;
}

bool TrafficAccountingTracker::track(const Uuid& flow, IdentityRef identity, EvidenceRef source,
                                     std::optional<TrafficConnectionContext> connection) {
    // A flow already tracked is not replaced; the result says whether it still awaits its
    // identity.
    if (const auto found = flows.find(flow); found != flows.end()) {
        return found->second.identity == nullptr;
    }
    State state;
    state.connection = std::move(connection);
    if (identity) {
        state.identity = std::move(identity);
        state.source = std::move(source);
        flows.emplace(flow, std::move(state));
        return false;
    }
    // Only flows without an identity count against the capacity; rebind lowers the awaiting count
    // again.
    if (awaiting < capacity) {
        state.source = std::move(source);
        flows.emplace(flow, std::move(state));
        ++awaiting;
        return true;
    }
    // Too many flows await their identity: this one is counted at once as unidentified.
    state.identity = unidentifiedIdentity();
    // The unresolved evidence keeps the given source's token kind, or the none kind when no source
    // came.
    state.source = std::make_shared<const TrafficSourceEvidence>(unresolvedEvidence(
        source ? source->tokenKind : std::string(tokenKinds::none), unresolvedReasons::pendingCapacity));
    flows.emplace(flow, std::move(state));
    return false;
}

void TrafficAccountingTracker::updateConnection(const std::optional<TrafficConnectionContext>& connection,
                                                const Uuid& flow) {
    const auto found = flows.find(flow);
    // A closed flow keeps the connection it closed with.
    if (found != flows.end() && !found->second.closed) {
        found->second.connection = connection;
    }
}

void TrafficAccountingTracker::replaceIdentity(const Uuid& flow, IdentityRef identity, EvidenceRef source) {
    const auto found = flows.find(flow);
    // Only an open flow that already has an identity is changed here. A flow still awaiting its
    // identity goes through rebind, so that its parked bytes are released.
    if (found == flows.end() || !found->second.identity || found->second.closed) {
        return;
    }
    found->second.identity = std::move(identity);
    found->second.source = std::move(source);
}

std::vector<TrafficAccountingEvent> TrafficAccountingTracker::record(const Uuid& flow, std::int64_t inbound,
                                                                     std::int64_t outbound, bool closed,
                                                                     double now) {
    std::vector<TrafficAccountingEvent> events;
    const auto found = flows.find(flow);
    if (found == flows.end() || found->second.closed) {
        return events;
    }
    State& state = found->second;
    // Counts are cumulative: a lower count than seen adds nothing.
    const std::int64_t highestIn = std::max<std::int64_t>(std::max(inbound, state.inbound), 0);
    const std::int64_t highestOut = std::max<std::int64_t>(std::max(outbound, state.outbound), 0);
    const std::int64_t deltaIn = highestIn - state.inbound;
    const std::int64_t deltaOut = highestOut - state.outbound;
    state.inbound = highestIn;
    state.outbound = highestOut;
    // The close flag is taken even when no bytes came, so later records of this flow are ignored.
    state.closed = closed;

    if (deltaIn > 0 || deltaOut > 0) {
        if (!state.firstTimestamp) {
            state.firstTimestamp = now;
        }
        if (state.identity) {
            events.push_back(TrafficAccountingEvent{now, state.identity->ruleIdentifier(), deltaIn, deltaOut,
                                                    *state.source, state.connection, state.firstTimestamp});
        } else {
            // Deltas in the same minute on the same connection merge into one parked event. It
            // takes the latest timestamp, and its counts are added without overflow.
            const PendingBucket bucket{minuteStart(now), state.connection};
            const auto parked = state.pending.find(bucket);
            if (parked != state.pending.end()) {
                auto& event = parked->second;
                event.timestamp = std::max(event.timestamp, now);
                event.inbound = saturatingAdd(event.inbound, deltaIn);
                event.outbound = saturatingAdd(event.outbound, deltaOut);
            } else {
                state.pending.emplace(bucket,
                                      TrafficAccountingEvent{now, std::string(), deltaIn, deltaOut,
                                                             std::nullopt, state.connection, std::nullopt});
            }
        }
    }

    // An identified flow is finished once closed. One still awaiting stays, so that rebind can
    // release its parked bytes.
    if (closed && state.identity) {
        flows.erase(found);
    }
    return events;
}

bool TrafficAccountingTracker::isAwaitingIdentity(const Uuid& flow) const {
    const auto found = flows.find(flow);
    return found != flows.end() && found->second.identity == nullptr;
}

std::vector<TrafficAccountingEvent> TrafficAccountingTracker::rebind(const Uuid& flow, IdentityRef identity,
                                                                     EvidenceRef source) {
    const auto found = flows.find(flow);
    if (found == flows.end() || found->second.identity) {
        return {};
    }
    // The flow was counted in awaiting when it was parked, so it leaves that count here.
    --awaiting;
    State& state = found->second;
    auto events = coalescePendingBuckets(state.pending, *identity, *source, state.firstTimestamp);
    state.pending.clear();
    state.identity = std::move(identity);
    state.source = std::move(source);
    // A flow that closed while awaiting is erased now that its bytes are out.
    if (state.closed) {
        flows.erase(found);
    }
    return events;
}

std::vector<TrafficAccountingEvent> TrafficAccountingTracker::coalescePendingBuckets(
    const PendingMap& pending, const TrafficSourceIdentity& identity, const TrafficSourceEvidence& source,
    const std::optional<double>& firstTimestamp) {
    std::vector<TrafficAccountingEvent> events;
    events.reserve(pending.size());
    // Every released event carries the new identity's rule and source, and keeps its own bucket's
    // timestamp and connection.
    const std::string rule = identity.ruleIdentifier();
    for (const auto& [bucket, parked] : pending) {
        events.push_back(TrafficAccountingEvent{parked.timestamp, rule, parked.inbound, parked.outbound,
                                                source, parked.connection, firstTimestamp});
    }
    return events;
}

std::vector<TrafficAccountingEvent> TrafficAccountingTracker::closeAll() {
    std::vector<TrafficAccountingEvent> events;
    // Identifiers are copied first because rebind may erase entries while the flows are walked.
    std::vector<Uuid> identifiers;
    identifiers.reserve(flows.size());
    for (const auto& [identifier, state] : flows) {
        identifiers.push_back(identifier);
    }
    for (const auto& identifier : identifiers) {
        const auto found = flows.find(identifier);
        if (found == flows.end() || found->second.identity) {
            continue; // identified flows have reported their bytes already
        }
        // Each flow still awaiting is released as unidentified with the provider-stopped reason,
        // so its parked bytes are reported rather than dropped.
        auto evidence = std::make_shared<const TrafficSourceEvidence>(
            unresolvedEvidence(found->second.source->tokenKind, unresolvedReasons::providerStopped));
        auto released = rebind(identifier, unidentifiedIdentity(), std::move(evidence));
        events.insert(events.end(), std::make_move_iterator(released.begin()),
                      std::make_move_iterator(released.end()));
    }
    // Every flow is then cleared, open identified ones included, and the awaiting count is reset.
    flows.clear();
    awaiting = 0;
    return events;
}

} // namespace halvern
