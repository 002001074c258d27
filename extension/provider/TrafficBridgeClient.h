#pragma once

#include "extension/provider/HelperBridge.h"
#include "platform/dispatch/Queue.h"
#include "foundation/Record.h"
#include "shared/records/TrafficAccountingEvent.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace halvern {

// What delivery adds events together under.
struct PendingLedgerKey {
    // The start of the event's minute, in whole seconds since 1970.
    std::int64_t minuteStart = 0;
    std::string bundleIdentifier;
    std::optional<TrafficSourceEvidence> source;
    std::optional<TrafficConnectionContext> connection;

    auto fields() const { return std::tie(minuteStart, bundleIdentifier, source, connection); }
    friend bool operator==(const PendingLedgerKey& a, const PendingLedgerKey& b) { return sameFields(a, b); }
};

// Gathers the extension's accounting events, adds together those of the same minute, identifier, source
// and connection, and hands them to the helper in batches half a second after the first new event. What
// the helper does not accept is kept and tried again 20 seconds later. Nothing is written to disk.
class TrafficBridgeClient : public std::enable_shared_from_this<TrafficBridgeClient> {
public:
    using Deliver = std::function<void(std::vector<std::uint8_t> events, bridge::DeliveryReply reply)>;

    static constexpr double flushDelay = 0.5;
    static constexpr double retryDelay = 20.0;
    // A batch never holds more events than this: the helper takes every batch whole or not at all, so a
    // long outage must not build one it can never take.
    static constexpr std::size_t largestBatch = 4096;

    // How many entries are held at most. Past it, detail is folded away (connections, then sources, then the
    // minutes of each identifier) until half of it is held; the bytes of every identifier are kept.
    static constexpr std::size_t defaultHeldCapacity = 16 * largestBatch;

    static std::shared_ptr<TrafficBridgeClient> create(Deliver deliver,
                                                       std::size_t heldCapacity = defaultHeldCapacity);
    explicit TrafficBridgeClient(Deliver deliver, std::size_t heldCapacity = defaultHeldCapacity);

    // The queue that owns the client's state; every operation below runs on it.
    const dispatch::Queue& deliveryQueue() const { return queue; }

    // Adds an event (with its flow's first time, when it has one) to what is held.
    void enqueue(const TrafficAccountingEvent& event);
    void scheduleFlush(double after);
    void flush();
    void completeDelivery(bool ok, std::vector<TrafficAccountingEvent> batch,
                          std::optional<bridge::BridgeError> error);
    void deliveryFailed(const std::optional<bridge::BridgeError>& error);
    // Hands what is held to the helper now, without the usual delay (and trying once more at once after a
    // failure before this call), and runs `done` once nothing is held or on its way: what a stop of the
    // filter waits for. A delivery that fails is tried again as usual, so `done` may wait as long as the
    // helper is unavailable.
    void handOver(std::function<void()> done);

    // Held events, for tests and benchmarks; call on the delivery queue.
    std::size_t heldCount() const { return pendingEvents.size(); }

private:
    enum class Fold { connections, sources, minutes };

    // What is held under a key: the counts added together and their times. The key holds the rest of the event,
    // once.
    struct HeldCounts {
        double timestamp = 0;
        double firstTimestamp = 0;
        std::int64_t inbound = 0;
        std::int64_t outbound = 0;
    };
    using Held = std::unordered_map<PendingLedgerKey, HeldCounts>;
    // The event an entry stands for, made of the entry taken out of what is held.
    static TrafficAccountingEvent eventOf(Held::node_type entry);

    void merge(const TrafficAccountingEvent& event, bool latestTimestampWins);
    void finishHandOverWhenDone();
    void foldDetailWhenFull();
    void fold(Fold level);

    const Deliver deliver;
    const std::size_t heldCapacity;
    const dispatch::Queue queue;

    // The rest belongs to `queue`.
    Held pendingEvents;
    bool flushScheduled = false;
    bool deliveryInProgress = false;
    // On the monotonic clock of the queues, so that a change of the wall clock neither holds back nor hurries
    // the retry.
    double retryAfter = -1e300;
    bool hasLoggedUnavailableHelper = false;
    // Run once nothing is held or on its way.
    std::vector<std::function<void()>> handOverWaiters;
    // Failures that repeat are logged this many times a run, so that they cannot flood the log.
    static constexpr int loggedFailuresCap = 10;
    int unencodableBatchesLogged = 0;
};

} // namespace halvern
