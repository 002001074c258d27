#include "extension/provider/TrafficBridgeClient.h"

#include "extension/provider/TrafficAccountingTracker.h"
#include "platform/dispatch/Clock.h"
#include "platform/log/Logger.h"
#include "foundation/Saturating.h"

#include <algorithm>

namespace halvern {
namespace {

const Logger& deliveryLog() {
    static const Logger logger("com.tovesmark.halvern", "traffic-bridge-provider");
    return logger;
}

double firstTime(const TrafficAccountingEvent& event) {
    return event.firstTimestamp.value_or(event.timestamp);
}

} // namespace

std::shared_ptr<TrafficBridgeClient> TrafficBridgeClient::create(Deliver deliver, std::size_t heldCapacity) {
    return std::make_shared<TrafficBridgeClient>(std::move(deliver), heldCapacity);
}

TrafficBridgeClient::TrafficBridgeClient(Deliver deliver, std::size_t heldCapacity)
    : deliver(std::move(deliver)), heldCapacity(std::max<std::size_t>(heldCapacity, 2)),
      queue("com.tovesmark.halvern.traffic-bridge-delivery") {}

// Folds an event into what is held under its key. A new event's time becomes the entry's time; an event put
// back after a failed batch keeps the later of the two. The first time is always the earliest folded in.
void TrafficBridgeClient::merge(const TrafficAccountingEvent& event, bool latestTimestampWins) {
    auto [found, added] = pendingEvents.try_emplace(
        PendingLedgerKey{minuteStart(event.timestamp), event.bundleIdentifier, event.source, event.connection});
    HeldCounts& held = found->second;
    if (added) {
        held = {event.timestamp, std::min(event.timestamp, firstTime(event)), event.inbound, event.outbound};
        return;
    }
    held.inbound = saturatingAdd(held.inbound, event.inbound);
    held.outbound = saturatingAdd(held.outbound, event.outbound);
    held.timestamp = latestTimestampWins ? event.timestamp : std::max(held.timestamp, event.timestamp);
    held.firstTimestamp = std::min(held.firstTimestamp, firstTime(event));
}

TrafficAccountingEvent TrafficBridgeClient::eventOf(Held::node_type entry) {
    PendingLedgerKey& key = entry.key();
    const HeldCounts& held = entry.mapped();
    return {held.timestamp,
            std::move(key.bundleIdentifier),
            held.inbound,
            held.outbound,
            std::move(key.source),
            std::move(key.connection),
            held.firstTimestamp};
}

// A long outage of the helper must not let what is held grow without end: past the capacity, detail goes
// first and the bytes of every identifier stay.
void TrafficBridgeClient::foldDetailWhenFull() {
    if (pendingEvents.size() <= heldCapacity) {
        return;
    }
    for (const auto level : {Fold::connections, Fold::sources, Fold::minutes}) {
        fold(level);
        if (pendingEvents.size() <= heldCapacity / 2) {
            break;
        }
    }
    deliveryLog().error("Traffic helper unavailable too long; folded held counters into {} entries",
                        pendingEvents.size());
}

// Folds every held entry again with less detail. Folding the minutes brings all of an identifier's bytes
// to its latest time; its first time stays the earliest.
void TrafficBridgeClient::fold(Fold level) {
    std::unordered_map<std::string, double> latest;
    if (level == Fold::minutes) {
        for (const auto& [key, held] : pendingEvents) {
            auto& time = latest.try_emplace(key.bundleIdentifier, held.timestamp).first->second;
            time = std::max(time, held.timestamp);
        }
    }
    auto entries = std::exchange(pendingEvents, {});
    while (!entries.empty()) {
        TrafficAccountingEvent held = eventOf(entries.extract(entries.begin()));
        held.connection.reset();
        if (level != Fold::connections) {
            held.source.reset();
        }
        if (level == Fold::minutes) {
            held.firstTimestamp = firstTime(held);
            held.timestamp = latest.at(held.bundleIdentifier);
        }
        merge(held, false);
    }
}

void TrafficBridgeClient::enqueue(const TrafficAccountingEvent& event) {
    merge(event, true);
    foldDetailWhenFull();
    scheduleFlush(flushDelay);
}

void TrafficBridgeClient::scheduleFlush(double after) {
    if (flushScheduled) {
        return;
    }
    flushScheduled = true;
    std::weak_ptr<TrafficBridgeClient> weak = weak_from_this();
    queue.asyncAfter(after, [weak] {
        if (const auto self = weak.lock()) {
            self->flushScheduled = false;
            self->flush();
        }
    });
}

void TrafficBridgeClient::flush() {
    if (pendingEvents.empty() || deliveryInProgress) {
        finishHandOverWhenDone();
        return; // the reply of the batch in flight schedules the next flush
    }
    const double now = dispatch::uptimeNow();
    if (now < retryAfter) {
        scheduleFlush(std::max(retryAfter - now, flushDelay));
        return;
    }
    std::vector<TrafficAccountingEvent> batch;
    batch.reserve(std::min(pendingEvents.size(), largestBatch));
    while (!pendingEvents.empty() && batch.size() < largestBatch) {
        batch.push_back(eventOf(pendingEvents.extract(pendingEvents.begin())));
    }
    const auto encoded = json::encode(batch);
    if (!encoded) {
        // A batch that cannot be written is lost; later events go on as usual.
        if (unencodableBatchesLogged < loggedFailuresCap) {
            ++unencodableBatchesLogged;
            deliveryLog().error("Could not encode {} traffic events for the traffic helper; dropped them",
                                batch.size());
        }
        finishHandOverWhenDone();
        return;
    }
    deliveryInProgress = true;
    std::weak_ptr<TrafficBridgeClient> weak = weak_from_this();
    deliver(std::vector<std::uint8_t>(encoded->begin(), encoded->end()),
            [weak, batch = std::move(batch)](bool ok, std::optional<bridge::BridgeError> error) mutable {
                const auto self = weak.lock();
                if (!self) {
                    return;
                }
                self->queue.async([weak, ok, batch = std::move(batch), error = std::move(error)]() mutable {
                    if (const auto client = weak.lock()) {
                        client->completeDelivery(ok, std::move(batch), std::move(error));
                    }
                });
            });
}

void TrafficBridgeClient::completeDelivery(bool ok, std::vector<TrafficAccountingEvent> batch,
                                           std::optional<bridge::BridgeError> error) {
    deliveryInProgress = false;
    if (ok) {
        retryAfter = -1e300;
        hasLoggedUnavailableHelper = false;
    } else {
        for (const auto& event : batch) {
            merge(event, false);
        }
        foldDetailWhenFull();
        deliveryFailed(error);
    }
    if (pendingEvents.empty()) {
        finishHandOverWhenDone();
    } else if (!handOverWaiters.empty()) {
        flush(); // a stop waits for it: the next batch goes at once (or when a failure's retry is due)
    } else {
        scheduleFlush(flushDelay);
    }
}

void TrafficBridgeClient::handOver(std::function<void()> done) {
    handOverWaiters.push_back(std::move(done));
    if (!deliveryInProgress) {
        retryAfter = -1e300;
    }
    flush();
}

void TrafficBridgeClient::finishHandOverWhenDone() {
    if (!pendingEvents.empty() || deliveryInProgress) {
        return;
    }
    for (const auto& done : std::exchange(handOverWaiters, {})) {
        done();
    }
}

void TrafficBridgeClient::deliveryFailed(const std::optional<bridge::BridgeError>& error) {
    retryAfter = dispatch::uptimeNow() + retryDelay;
    if (!hasLoggedUnavailableHelper) {
        hasLoggedUnavailableHelper = true;
        deliveryLog().error("Traffic helper unavailable; retaining counters for retry: {}",
                            error ? error->localizedDescription
                                  : std::string("No response from traffic helper"));
    }
}

} // namespace halvern
