// HalvernTrafficBridge: the traffic bridge helper, a launch daemon serving the ledger and the rules.
#include "helper/daemon/ServiceCallers.h"
#include "helper/daemon/TrafficBridgeListener.h"
#include "helper/daemon/TrafficBridgeTermination.h"
#include "helper/daemon/TrafficLedgerDaemon.h"
#include "platform/codesign/RuntimeIntegrity.h"
#include "platform/defaults/GroupDefaultsService.h"
#include "platform/defaults/StandardDefaultsService.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Logger.h"
#include "platform/xpc/Listener.h"
#include "shared/bridge/TrafficBridgeContract.h"

#include <cstdlib>
#include <malloc.h>
#include <string>

using namespace halvern;

int main() {
    codesign::makeProcessNonDumpable(); // before anything else: no process of the same user may attach
    // The helper encodes its files whole now and then, blocks of up to several megabytes, on whichever thread
    // its queue runs. Left to itself the allocator raises its mapping threshold to the largest block freed,
    // and each thread's arena then keeps the largest such blocks it has held: a fixed threshold maps and
    // unmaps them.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    trafficbridge::holdTerminationSignals();
    const std::string ledgerServiceName(trafficbridge::ledgerServiceName);
    const Logger log{std::string(trafficbridge::logSubsystem), std::string(trafficbridge::logCategory)};

    // Loads its files before any socket is made: a start without its container leaves none behind.
    const auto daemon = TrafficLedgerDaemon::create();
    if (!daemon) {
        log.error("Halvern traffic helper has no authorised app-group container");
        return EXIT_FAILURE;
    }
    trafficbridge::writeChangesOnTermination(daemon);
    // Each selector of each service is bound to the program, and the users, that may call it.
    const auto users = trafficbridge::InstallationUsers::ofThisHelper();
    if (!users) {
        log.error("Halvern traffic helper has no authorised app-group container");
        return EXIT_FAILURE;
    }

    const auto ledgerListener = xpc::Listener::machService(ledgerServiceName);
    if (!ledgerListener) {
        log.error("Halvern traffic helper cannot listen on {}", ledgerServiceName);
        return EXIT_FAILURE;
    }

    // Only root changes the application-group container: the team's programs that are not root
    // change the group's defaults through this service.
    const auto groupDefaults = defaults::GroupDefaultsService::start(
        trafficbridge::ledgerRequirement(),
        trafficbridge::callersOf(defaults::groupDefaultsServiceName, *users));
    if (!groupDefaults) {
        log.error("Halvern traffic helper cannot listen on {}", defaults::groupDefaultsServiceName);
        return EXIT_FAILURE;
    }

    // Each user's standard defaults (the app's decisions) likewise belong to root: the app alone changes
    // them, and only those of its own user.
    const auto standardDefaults = defaults::StandardDefaultsService::start(
        trafficbridge::rulesRequirement(),
        trafficbridge::callersOf(defaults::standardDefaultsServiceName, *users));
    if (!standardDefaults) {
        log.error("Halvern traffic helper cannot listen on {}", defaults::standardDefaultsServiceName);
        return EXIT_FAILURE;
    }

    const auto ledgerRequirement = trafficbridge::ledgerRequirement();
    const auto ledgerDelegate =
        std::make_shared<TrafficBridgeListener>(daemon, ledgerRequirement, trafficbridge::ledgerInterface(),
                                                trafficbridge::callersOf(ledgerServiceName, *users));
    ledgerListener->setDelegate(ledgerDelegate);
    ledgerListener->resume();

    const auto rulesListener = xpc::Listener::machService(trafficbridge::rulesServiceName());
    if (!rulesListener) {
        log.error("Halvern traffic helper cannot listen on {}.rules", ledgerServiceName);
        return EXIT_FAILURE;
    }
    const auto rulesRequirement = trafficbridge::rulesRequirement();
    const auto rulesDelegate = std::make_shared<TrafficBridgeListener>(
        daemon, rulesRequirement, trafficbridge::rulesInterface(),
        trafficbridge::callersOf(trafficbridge::rulesServiceName(), *users));
    rulesListener->setDelegate(rulesDelegate);
    rulesListener->resume();

    log.log("Halvern traffic helper is ready");
    dispatch::dispatchMain();
}
