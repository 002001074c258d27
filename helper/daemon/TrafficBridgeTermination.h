#pragma once

#include <memory>

namespace halvern {

class TrafficLedgerDaemon;

namespace trafficbridge {

// Holds SIGTERM and SIGINT back from the calling thread and every thread it starts afterwards, so
// that only the thread of writeChangesOnTermination() takes them. Called first thing in main.
void holdTerminationSignals();

// From now on SIGTERM or SIGINT ends the process only once the daemon's pending changes are in
// its files: what it has acknowledged is not lost when the system stops the helper.
void writeChangesOnTermination(std::shared_ptr<TrafficLedgerDaemon> daemon);

} // namespace trafficbridge
} // namespace halvern
