#pragma once

#include "tests/support/BusDaemon.h"

#include <QDBusConnection>
#include <QString>

#include <filesystem>
#include <string>
#include <vector>

// D-Bus for Qt tests: a bus daemon of the test's own (BusDaemon) and python-dbusmock services on it, so
// that no test ever talks to the machine's buses. Failures throw std::runtime_error, which fails the test.
namespace halvern::testing {

// The test's bus daemon with Qt connections to it. While it lives, DBUS_SESSION_BUS_ADDRESS and
// DBUS_SYSTEM_BUS_ADDRESS of this process name it.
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
    BusDaemon daemon;
    QString address_;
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
