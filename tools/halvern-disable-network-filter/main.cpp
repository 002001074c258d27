// halvern-disable-network-filter: Halvern's emergency exit, as root. Run by `Halvern --disable-network-filter`
// through pkexec (polkit action com.tovesmark.halvern.disable-network-filter, which asks for an administrator's
// approval each time), or by an administrator with sudo. It takes no arguments, so approving it approves this and
// nothing else: it turns the saved filter configuration off when it is Halvern's (the filter then stops and takes
// its netfilter rules with it), stores traffic control as off for the user who asked (pkexec's PKEXEC_UID, sudo's
// SUDO_UID), so that the app's next start does not turn the filter on again, and empties the application group's
// shared block list. Nothing else is stored before the configuration is saved off.
#include "foundation/ProductIdentifiers.h"
#include "platform/codesign/ProgramStart.h"
#include "platform/defaults/Defaults.h"
#include "platform/defaults/ProtectedDefaults.h"
#include "platform/log/Logger.h"
#include "platform/netfilter/FilterConfiguration.h"
#include "platform/paths/Paths.h"
#include "shared/recovery/FilterTurnedOff.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

using namespace halvern;

namespace {

const Logger& shutdownLog() {
    static const Logger logger(std::string(identifiers::application), "filter-configuration");
    return logger;
}

// The user who asked: pkexec names its caller, sudo its user; each sets the variable itself.
std::optional<uid_t> requestingUser(std::string& through) {
    for (const char* variable : {"PKEXEC_UID", "SUDO_UID"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0') {
            continue;
        }
        uid_t user = 0;
        const auto end = value + std::strlen(value);
        const auto [next, error] = std::from_chars(value, end, user);
        if (error == std::errc() && next == end) {
            through = variable;
            return user;
        }
    }
    return std::nullopt;
}

std::string userName(uid_t user) {
    const auto* entry = ::getpwuid(user);
    return entry != nullptr ? std::string(entry->pw_name) + " (" + std::to_string(user) + ")" : std::to_string(user);
}

int turnOff() {
    const auto read = netfilter::readFilterConfiguration();
    if (!read.conclusive()) {
        std::fprintf(stderr, "Halvern's network filter was not turned off: its configuration (%s) cannot be read. "
                             "Nothing was changed.\n",
                     paths::filterConfigurationFile().c_str());
        return recovery::shutdownstatus::failed;
    }
    if (!read.configuration ||
        read.configuration->filterDataProviderBundleIdentifier != std::string(identifiers::extension)) {
        std::printf("Halvern's network filter is not set up: there was nothing to turn off. Nothing was changed.\n");
        return recovery::shutdownstatus::notSetUp;
    }
    auto configuration = *read.configuration;
    configuration.enabled = false;
    // Root's file that the group reads, as the helper writes it.
    std::string error;
    if (!netfilter::saveFilterConfiguration(configuration, 0644, &error)) {
        std::fprintf(stderr, "Halvern's network filter was not turned off: its configuration could not be saved (%s). "
                             "Nothing was changed.\n",
                     error.c_str());
        return recovery::shutdownstatus::failed;
    }

    std::string through;
    const auto user = requestingUser(through);
    std::optional<defaults::Defaults> standard;
    if (user && defaults::protection::isProtected(defaults::protection::standardFile(*user))) {
        standard.emplace(defaults::protection::standardFile(*user), true);
    }
    defaults::Defaults group(defaults::Defaults::groupSuiteFile(), true);
    const auto failures = recovery::storeFilterTurnedOff(standard ? &*standard : nullptr, &group);
    shutdownLog().log("Halvern's network filter is turned off{}",
                      user ? " for user " + userName(*user) + ", named by " + through : ", for no user");

    std::printf("Halvern's network filter is turned off: nothing is blocked or counted until traffic control is turned "
                "on again in Halvern.\n");
    if (!user) {
        std::printf("No user asked for it (run it with sudo, or as Halvern --disable-network-filter), so no user's "
                    "traffic control is stored as off: Halvern turns the filter on again at its next start.\n");
    } else if (!standard) {
        std::printf("%s has no traffic control stored by Halvern to turn off.\n", userName(*user).c_str());
    }
    if (!failures.empty()) {
        const auto text = recovery::turnedOffButText(failures);
        shutdownLog().error("{}", text);
        std::fprintf(stderr, "%s\n", text.c_str());
        return recovery::shutdownstatus::turnedOffPartly;
    }
    if (standard) {
        std::printf("Traffic control is stored as off for %s.\n", userName(*user).c_str());
    }
    return recovery::shutdownstatus::turnedOff;
}

} // namespace

int main(int argc, char**) {
    ::prctl(PR_SET_DUMPABLE, 0);
    // The terminal is for these sentences; what the libraries log goes to the system log.
    setLogSink(&writeToSystemLog);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 1) {
        std::fprintf(stderr, "halvern-disable-network-filter takes no arguments: it turns Halvern's network filter "
                             "off and nothing else\n");
        return recovery::shutdownstatus::wrongUse;
    }
    // Any user may be root of a user namespace of its own (unshare -Ur), where only the files' modes would
    // stop it.
    if (::geteuid() != 0 || !codesign::inInitialUserNamespace()) {
        std::fprintf(
            stderr,
            "halvern-disable-network-filter must run as root%s: run Halvern --disable-network-filter, "
            "which asks for an administrator's approval, or run it with sudo\n",
            ::geteuid() == 0 ? " of the system, not of a user namespace" : "");
        return recovery::shutdownstatus::failed;
    }
    return turnOff();
}
