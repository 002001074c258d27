#pragma once

#include "tests/support/Spawn.h"
#include "tests/support/TemporaryRoot.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// D-Bus for tests: a bus daemon of the test's own, so that no test ever talks to the machine's buses.
// Failures throw std::runtime_error, which fails the test.
namespace halvern::testing {

// A dbus-daemon listening on a socket in a temporary folder, stopped when the object goes. It admits
// connections of every user (so that a test can try a caller running as another user) and activates
// services from the given folders only. While it lives, DBUS_SESSION_BUS_ADDRESS and DBUS_SYSTEM_BUS_ADDRESS
// of this process name it, so nothing the test starts reaches a real bus.
class BusDaemon {
public:
    explicit BusDaemon(const std::vector<std::filesystem::path>& serviceFolders = {});
    BusDaemon(const BusDaemon&) = delete;
    BusDaemon& operator=(const BusDaemon&) = delete;

    const std::string& address() const { return address_; }

private:
    TemporaryFolder folder{"halvern-bus"};
    std::string address_;
    std::unique_ptr<ScopedEnvironment> sessionAddress;
    std::unique_ptr<ScopedEnvironment> systemAddress;
    std::optional<ChildProcess> daemon;
};

// python-dbusmock serving a template (one of its own, by name, or a template file) on the bus the
// environment names, as whichever bus the template asks for; its report of every call is discarded. The
// caller waits until the template's name is owned.
ChildProcess startDBusMock(const std::string& templateName);

} // namespace halvern::testing
