/*
 * Sets up and drives systemd and polkit mocks for the launch tests, over an sd-bus connection
 * whose bus the member `bus` serves. The constructor starts both python-dbusmock templates as
 * child processes, waits until their names are owned, and resets the two launch actions to
 * auth_admin. The setters then shape the mocks' state through the helper `call`, and the readers
 * `strings`, `dialogs` and `hasOwner` report what the code under test did. `stop` takes both mocks
 * off the bus so that a test can check how the code behaves without them.
 */
#include "platform/launch/tests/ServiceManagerMocks.h"

#include "platform/launch/ServiceUnits.h"
#include "tests/support/Eventually.h"

#include <cstdarg>
#include <stdexcept>
#include <systemd/sd-bus.h>

namespace halvern::testing {
namespace {

// Well-known bus names and object paths that the two templates claim; `hasOwner` polls the names
// and every control call is addressed to them.
constexpr const char* systemdName = "org.freedesktop.systemd1";
constexpr const char* systemdPath = "/org/freedesktop/systemd1";
constexpr const char* polkitName = "org.freedesktop.PolicyKit1";
constexpr const char* polkitPath = "/org/freedesktop/PolicyKit1/Authority";
// Interface on which each template exposes its extra control and query methods, as opposed to the
// systemd or polkit interfaces it mocks.
constexpr const char* mockInterface = "org.freedesktop.DBus.Mock";

// Full path of a file in the mocks folder fixed at build time, for example `HALVERN_LAUNCH_MOCKS`
// + "/pkexec".
std::string mockTemplate(const char* name) {
    return std::string(HALVERN_LAUNCH_MOCKS) + "/" + name;
}

} // namespace

ServiceManagerMocks::ServiceManagerMocks() {
    // Members are initialised in declaration order, so `bus` already exists when this runs; the
    // connection follows whatever address the system bus resolves to.
    if (::sd_bus_open_system(&control) < 0) {
        throw std::runtime_error("cannot reach the private bus");
    }
    // Both mocks are started before either is waited for, so their start-ups overlap.
    polkit.emplace(startDBusMock(mockTemplate("polkit_authority.py")));
    systemd.emplace(startDBusMock(mockTemplate("systemd_manager.py")));
    // The templates start asynchronously, so a control call sent before their names are owned
    // would fail; `eventually` polls until both names have owners.
    if (!eventually([&] { return hasOwner(polkitName) && hasOwner(systemdName); })) {
        throw std::runtime_error("the mocks of systemd and polkit did not start");
    }
    // Every fixture starts with the installation's policy for both actions, and tests override
    // only the policies they need.
    setPolicy(launch::setUpAction, "auth_admin");
    setPolicy(launch::filterShutdownAction, "auth_admin");
}

// After this body the members are destroyed in reverse order: systemd, then polkit, then `bus`, so
// the mocks go before their bus.
ServiceManagerMocks::~ServiceManagerMocks() {
    ::sd_bus_flush_close_unref(control);
}

void ServiceManagerMocks::addUnit(const std::string& name, const std::string& fileState,
                                  const std::string& activeState, const std::string& startResult,
                                  const std::string& file) {
    // An empty `file` stands for the installation's own unit file, for example
    // installationUnitFolder()/"x.service".
    const auto path = file.empty() ? (launch::installationUnitFolder() / name).string() : file;
    // The five strings are appended in the order the "sssss" signature lists them.
    call(systemdName, systemdPath, "AddUnit", "sssss", name.c_str(), fileState.c_str(), activeState.c_str(),
         startResult.c_str(), path.c_str());
}

void ServiceManagerMocks::addInstallationUnits(const std::string& fileState, const std::string& activeState) {
    // Adds each of the installation's units with the same two states and the default start result
    // "done".
    for (const auto& unit : launch::installationUnits()) {
        addUnit(unit, fileState, activeState);
    }
}

void ServiceManagerMocks::setAgent(bool present) {
    // sd-bus reads a "b" argument from the variadic list as an int, so the flag is passed as 1 or
    // 0.
    call(polkitName, polkitPath, "SetAgent", "b", present ? 1 : 0);
}

launch::Elevation ServiceManagerMocks::elevation() {
    return {mockTemplate("pkexec"), HALVERN_SET_UP_PROGRAM};
}

launch::Elevation ServiceManagerMocks::filterShutdownElevation() {
    return {mockTemplate("pkexec"), HALVERN_FILTER_SHUTDOWN_PROGRAM};
}

void ServiceManagerMocks::setPolicy(const std::string& action, const std::string& policy) {
    call(polkitName, polkitPath, "SetPolicy", "ss", action.c_str(), policy.c_str());
}

void ServiceManagerMocks::userAnswers(bool authenticates) {
    call(polkitName, polkitPath, "SetUserAnswer", "b", authenticates ? 1 : 0);
}

std::vector<std::string> ServiceManagerMocks::managerCalls() {
    return strings(systemdName, systemdPath, "Calls");
}

std::vector<std::string> ServiceManagerMocks::polkitChecks() {
    return strings(polkitName, polkitPath, "Checks");
}

// A query with no arguments whose reply is one uint32, the number of authentication dialogs the
// polkit mock has shown.
unsigned ServiceManagerMocks::dialogs() {
    sd_bus_message* reply = nullptr;
    std::uint32_t count = 0;
    const bool answered = ::sd_bus_call_method(control, polkitName, polkitPath, mockInterface, "Dialogs", nullptr,
                                               &reply, "") >= 0 &&
                          ::sd_bus_message_read(reply, "u", &count) >= 0;
    ::sd_bus_message_unref(reply);
    // The reply has already been released on both paths, so throwing here leaks nothing.
    if (!answered) {
        throw std::runtime_error("the polkit mock did not answer");
    }
    return count;
}

// Drops systemd's child first, then polkit's, and waits until the bus reports that neither name is
// owned. After that, `hasOwner` and the code under test find no manager and no authority.
void ServiceManagerMocks::stop() {
    systemd.reset();
    polkit.reset();
    if (!eventually([&] { return !hasOwner(systemdName) && !hasOwner(polkitName); })) {
        throw std::runtime_error("the mocks of systemd and polkit did not stop");
    }
}

// Builds the message by hand because forwarding `...` requires `sd_bus_message_appendv`; `types`
// must match the arguments that follow it.
void ServiceManagerMocks::call(const char* destination, const char* path, const char* method, const char* types,
                               ...) {
    sd_bus_message* message = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int result = ::sd_bus_message_new_method_call(control, &message, destination, path, mockInterface, method);
    if (result >= 0) {
        va_list arguments;
        va_start(arguments, types);
        result = ::sd_bus_message_appendv(message, types, arguments);
        va_end(arguments);
    }
    if (result >= 0) {
        // A timeout of 0 tells sd-bus to use its default call timeout.
        result = ::sd_bus_call(control, message, 0, &error, &reply);
    }
    // The text is copied before `sd_bus_error_free` releases it. It is empty when the failure came
    // from building or appending the message.
    const std::string why = error.message ? error.message : "";
    ::sd_bus_error_free(&error);
    ::sd_bus_message_unref(message);
    ::sd_bus_message_unref(reply);
    if (result < 0) {
        throw std::runtime_error(std::string("the mock's ") + method + " failed: " + why);
    }
}

// Calls a query method that has no arguments and returns its "as" reply as strings, in the order
// the mock listed them.
std::vector<std::string> ServiceManagerMocks::strings(const char* destination, const char* path, const char* method) {
    sd_bus_message* reply = nullptr;
    char** values = nullptr;
    const bool answered =
        ::sd_bus_call_method(control, destination, path, mockInterface, method, nullptr, &reply, "") >= 0 &&
        ::sd_bus_message_read_strv(reply, &values) >= 0;
    ::sd_bus_message_unref(reply);
    if (!answered) {
        throw std::runtime_error(std::string("the mock's ") + method + " did not answer");
    }
    std::vector<std::string> result;
    // `values` is a NULL-terminated array that this code owns, so each entry and then the array
    // itself are freed.
    for (char** value = values; value && *value; ++value) {
        result.emplace_back(*value);
        std::free(*value);
    }
    std::free(values);
    return result;
}

// Asks the bus daemon through NameHasOwner. Any failure counts as "not owned", so `eventually`
// keeps polling instead of throwing.
bool ServiceManagerMocks::hasOwner(const char* name) {
    sd_bus_message* reply = nullptr;
    int owned = 0;
    const bool asked = ::sd_bus_call_method(control, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s", name) >= 0 &&
                       ::sd_bus_message_read(reply, "b", &owned) >= 0;
    ::sd_bus_message_unref(reply);
    return asked && owned;
}

} // namespace halvern::testing
