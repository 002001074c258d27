#pragma once

#include "platform/xpc/Callers.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Who may call what of each service the helper hosts. Each selector is bound to the one program that has a
// reason to call it, run by the users who may: the extension, root's (the user the helper runs as), records
// traffic and reads the rules; the app, started by a desktop user of the installation (a member of the
// group that reads the application group's container, `halvern`), asks for usage, resets the ledger,
// publishes the rules, clears server names, saves the filter configuration and changes the group's defaults and
// its user's own. No other
// program of the team (halvern-ctl, the development tools) is served.
namespace halvern::trafficbridge {

// Whom the installation's programs run as.
struct InstallationUsers {
    uid_t extensionUser = 0; // the helper's own user: root in an installation
    gid_t desktopGroup = 0;  // the application group container's group: `halvern` in an installation

    // This helper's: its own user, and the group of the container it keeps. Nothing when the container
    // cannot be looked at.
    static std::optional<InstallationUsers> ofThisHelper();
};

// The services the helper hosts, each with its callers.
struct ServiceCallers {
    std::string serviceName;
    xpc::Callers callers;
};

// The extension and the app as callers, with the selectors of `selectors`.
xpc::Caller extensionCaller(const InstallationUsers& users, std::set<std::string> selectors);
xpc::Caller applicationCaller(const InstallationUsers& users, std::set<std::string> selectors);

// Every service of the helper: the ledger and rules services, and the group-suite and standard-defaults
// services.
std::vector<ServiceCallers> helperServiceCallers(const InstallationUsers& users);

// The callers of one of them (empty for a name the helper does not host).
xpc::Callers callersOf(const std::string& serviceName, const InstallationUsers& users);

} // namespace halvern::trafficbridge
