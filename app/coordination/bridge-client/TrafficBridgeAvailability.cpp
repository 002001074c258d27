#include "app/coordination/bridge-client/TrafficBridgeAvailability.h"

#include "app/coordination/bridge-client/TrafficBridgeClient.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"

#include <limits>

namespace halvern {
namespace {

struct Availability {
    dispatch::Queue queue{"com.tovesmark.halvern.traffic-bridge-menu-availability"};
    // The three below belong to `queue`.
    std::int64_t publicationGeneration = 0;
    double queryBackoffUntil = -std::numeric_limits<double>::infinity();
    bool hasLoggedQueryFailure = false;
};

Availability& availability() {
    static auto* state = new Availability;
    return *state;
}

} // namespace

const Logger& bridgeClientLog() {
    static const Logger log("com.tovesmark.halvern", "traffic-bridge-client");
    return log;
}

bool isTrafficQueryAllowed() {
    auto& state = availability();
    return state.queue.sync([&] { return !(dispatch::uptimeNow() < state.queryBackoffUntil); });
}

void noteTrafficQueryFailure(std::string kind, std::string error) {
    auto& state = availability();
    state.queue.async([&state, kind = std::move(kind), error = std::move(error)] {
        state.queryBackoffUntil = dispatch::uptimeNow() + trafficQueryBackoffInterval;
        if (!state.hasLoggedQueryFailure) {
            state.hasLoggedQueryFailure = true;
            bridgeClientLog().error("Traffic helper {} query failed: {}", kind, error);
        }
    });
}

void noteTrafficQuerySuccess() {
    auto& state = availability();
    state.queue.async([&state] {
        state.queryBackoffUntil = -std::numeric_limits<double>::infinity();
        state.hasLoggedQueryFailure = false;
    });
}

std::int64_t nextPublicationGeneration() {
    auto& state = availability();
    return state.queue.sync([&] { return ++state.publicationGeneration; });
}

bool isCurrentPublicationGeneration(std::int64_t generation) {
    auto& state = availability();
    return state.queue.sync([&] { return state.publicationGeneration == generation; });
}

} // namespace halvern
