#pragma once

#include "platform/dispatch/Queue.h"
#include "platform/log/Logger.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace halvern {

const Logger& bridgeClientLog();

// The client's guard of publications and queries, on its serial queue
// "com.tovesmark.halvern.traffic-bridge-menu-availability": the publication generation, the end of the
// query back-off (on the queues' clock) and whether the current streak of failures was logged. Any thread.
class TrafficBridgeAvailability {
public:
    // Whether queries may go to the helper now (no back-off in force).
    bool isTrafficQueryAllowed() const;
    // A usage or reset call's proxy reported `error`: queries back off for trafficQueryBackoffInterval,
    // and the first failure of a streak is logged.
    void noteTrafficQueryFailure(std::string kind, std::string error) const;
    // A query was answered: the back-off ends.
    void noteTrafficQuerySuccess() const;

    // Takes the next publication generation.
    std::int64_t nextPublicationGeneration() const;
    // Whether no publication has started since the one of this generation.
    bool isCurrentPublicationGeneration(std::int64_t generation) const;

private:
    struct Guarded {
        std::int64_t publicationGeneration = 0;
        double queryBackoffUntil = -std::numeric_limits<double>::infinity();
        bool hasLoggedQueryFailure = false;
    };
    dispatch::Queue queue{"com.tovesmark.halvern.traffic-bridge-menu-availability"};
    // Belongs to `queue`; shared with its blocks still waiting.
    std::shared_ptr<Guarded> guarded = std::make_shared<Guarded>();
};

} // namespace halvern
