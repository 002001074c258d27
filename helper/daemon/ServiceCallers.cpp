/*
 * Builds, from the installation's user and group, the table of which callers may invoke which
 * selectors on each service the helper hosts. callersOf picks one service's entry out of that
 * table.
 */
#include "helper/daemon/ServiceCallers.h"

#include "platform/defaults/GroupDefaultsProtocol.h"
#include "platform/paths/Paths.h"
#include "shared/bridge/TrafficBridgeContract.h"

#include <sys/stat.h>
#include <unistd.h>

namespace halvern::trafficbridge {

std::optional<InstallationUsers> InstallationUsers::ofThisHelper() {
    struct stat container {};
    // The container's group becomes the desktop group. The effective user id, not the real one,
    // becomes the extension's user.
    if (::stat(paths::applicationGroupContainer().c_str(), &container) != 0) {
        return std::nullopt;
    }
    return InstallationUsers{::geteuid(), container.st_gid};
}

xpc::Caller extensionCaller(const InstallationUsers& users, std::set<std::string> selectors) {
    // The extension must carry the team's signature and its own identifier, and must run as
    // exactly the extension user.
    const auto requirement =
        ledgerRequirement() + " and identifier \"" + std::string(identifiers::extension) + "\"";
    return {requirement, xpc::CallerUsers::only(users.extensionUser), std::move(selectors)};
}

xpc::Caller applicationCaller(const InstallationUsers& users, std::set<std::string> selectors) {
    // Signed as the application and run by any member of the desktop group.
    return {rulesRequirement(), xpc::CallerUsers::membersOf(users.desktopGroup), std::move(selectors)};
}

std::vector<ServiceCallers> helperServiceCallers(const InstallationUsers& users) {
    namespace group = defaults::groupselectors;
    const std::set<std::string> defaultsChanges{group::setObject, group::removeObject, group::replaceObject};
    // The standard-defaults service allows the three group changes plus protecting the standard
    // defaults.
    auto standardChanges = defaultsChanges;
    standardChanges.insert(defaults::standardselectors::protectStandardDefaults);
    return {
        {std::string(ledgerServiceName),
         {extensionCaller(users, {selectors::recordLedgerEvents, selectors::readBlockedRules,
                                  selectors::readBlockedRulesUnlessRevision}),
          applicationCaller(users, {selectors::usage, selectors::networkUsage, selectors::liveUsage,
                                    selectors::trafficDetails, selectors::resetLedger})}},
        {rulesServiceName(),
         {applicationCaller(users, {selectors::publishBlockedRules, selectors::clearDomainHistory,
                                   selectors::saveFilterConfiguration})}},
        // The extension, root's, writes the group suite itself.
        {defaults::groupDefaultsServiceName, {applicationCaller(users, defaultsChanges)}},
        {defaults::standardDefaultsServiceName, {applicationCaller(users, standardChanges)}},
    };
}

xpc::Callers callersOf(const std::string& serviceName, const InstallationUsers& users) {
    // The whole table is rebuilt on every call, so the callers can be moved out of it. An unknown
    // name falls through to an empty set.
    for (auto& service : helperServiceCallers(users)) {
        if (service.serviceName == serviceName) {
            return std::move(service.callers);
        }
    }
    return {};
}

} // namespace halvern::trafficbridge
