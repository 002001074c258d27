/*
 * Sets up an orderly exit. Termination signals are blocked in every thread, and one detached
 * thread waits for them synchronously, writes the daemon's pending changes, then exits.
 */
#include "helper/daemon/TrafficBridgeTermination.h"

#include "shared/bridge/TrafficBridgeContract.h"
#include "helper/daemon/TrafficLedgerDaemon.h"
#include "platform/log/Logger.h"

#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <string>
#include <thread>

namespace halvern::trafficbridge {
namespace {

sigset_t terminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

} // namespace

void holdTerminationSignals() {
    const auto signals = terminationSignals();
    // Threads created later inherit this mask, which is why it must run before any other thread
    // starts.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void writeChangesOnTermination(std::shared_ptr<TrafficLedgerDaemon> daemon) {
    std::thread([daemon = std::move(daemon)] {
        const auto signals = terminationSignals();
        int received = 0;
        // Retries until sigwait reports success with a signal taken.
        while (sigwait(&signals, &received) != 0) {
        }
        const Logger log{std::string(logSubsystem), std::string(logCategory)};
        log.log("Traffic helper is ending: writing what it holds");
        daemon->writePendingChanges();
        // Not through the destructors of static objects, which other threads may still use.
        std::_Exit(EXIT_SUCCESS);
    }).detach();
}

} // namespace halvern::trafficbridge
