/*
 * Keeps the client's query back-off and publication generation on one serial queue. Reads run
 * there synchronously and return a value. Failure and success notes are posted asynchronously and
 * capture the shared `Guarded`, so a note still waiting stays valid on its own. A failure moves
 * the back-off end forward from now and logs only the first failure of a streak, while a success
 * clears both.
 */
#include "app/coordination/bridge-client/TrafficBridgeAvailability.h"

#include "app/coordination/bridge-client/TrafficBridgeClient.h"
#include "platform/dispatch/Clock.h"

namespace halvern {

const Logger& bridgeClientLog() {
    static const Logger log("com.tovesmark.halvern", "traffic-bridge-client");
    return log;
}

bool TrafficBridgeAvailability::isTrafficQueryAllowed() const {
    // Written as `!(now < until)`, so the initial end of minus infinity always allows queries.
    return queue.sync([&] { return !(dispatch::uptimeNow() < guarded->queryBackoffUntil); });
}

void TrafficBridgeAvailability::noteTrafficQueryFailure(std::string kind, std::string error) const {
    queue.async([state = guarded, kind = std::move(kind), error = std::move(error)] {
        // Each failure restarts the interval from now; it never adds to a back-off already
        // running.
        state->queryBackoffUntil = dispatch::uptimeNow() + trafficQueryBackoffInterval;
        if (!state->hasLoggedQueryFailure) {
            state->hasLoggedQueryFailure = true;
            bridgeClientLog().error("Traffic helper {} query failed: {}", kind, error);
        }
    });
}

void TrafficBridgeAvailability::noteTrafficQuerySuccess() const {
    queue.async([state = guarded] {
        state->queryBackoffUntil = -std::numeric_limits<double>::infinity();
        state->hasLoggedQueryFailure = false;
    });
}

std::int64_t TrafficBridgeAvailability::nextPublicationGeneration() const {
    // Pre-increment, so the first generation is 1, and each call makes every earlier generation
    // stale.
    return queue.sync([&] { return ++guarded->publicationGeneration; });
}

bool TrafficBridgeAvailability::isCurrentPublicationGeneration(std::int64_t generation) const {
    return queue.sync([&] { return guarded->publicationGeneration == generation; });
}

} // namespace halvern
