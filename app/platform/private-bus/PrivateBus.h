#pragma once

#include "tests/support/Spawn.h"
#include "tests/support/TemporaryRoot.h"

#include <QDBusConnection>
#include <QString>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// D-Bus for tests: a bus daemon of the test's own and python-dbusmock services on it, so that no test
// ever talks to the machine's buses. Failures throw std::runtime_error, which fails the test.
namespace halvern::testing {

// A dbus-daemon listening on a socket in a temporary folder, stopped when the object goes. It admits
// connections of every user (so that a test can try a caller running as another user) and activates
// services from the given folders only. While it lives, DBUS_SESSION_BUS_ADDRESS and
// DBUS_SYSTEM_BUS_ADDRESS of this process name it, so nothing the test starts reaches a real bus.
class PrivateBus {
public:
    explicit PrivateBus(const std::vector<std::filesystem::path>& serviceFolders = {});
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const QString& address() const { return address_; }
    // A new connection of this process to the bus, under a name of its own.
    QDBusConnection connect() const;
    // Whether `name` has an owner on the bus, asked on a connection of its own.
    bool hasOwner(const QString& name) const;

private:
    TemporaryFolder folder{"halvern-bus"};
    QString address_;
    std::unique_ptr<ScopedEnvironment> sessionAddress;
    std::unique_ptr<ScopedEnvironment> systemAddress;
    std::optional<ChildProcess> daemon;
    // Names of the connections made, closed when the bus goes.
    mutable std::vector<QString> connectionNames;
    // The connection that asks the bus daemon about names.
    QString control;
};

// python-dbusmock serving one of its templates on a private bus (as whichever bus the template names),
// stopped when the object goes. Starting waits until `busName` is owned.
class DBusMock {
public:
    DBusMock(const PrivateBus& bus, const std::string& templateName, const QString& busName);

private:
    ChildProcess mock;
};

} // namespace halvern::testing
