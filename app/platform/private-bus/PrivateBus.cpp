/*
 * Starts the test's own bus daemon and hands out Qt connections to it, each under a fresh name
 * that is recorded so the destructor can close every one. The constructor keeps trying to connect
 * until a connection succeeds, and keeps that connection's name as the control connection that
 * hasOwner asks through. DBusMock starts its mock process and then polls hasOwner until the
 * template's bus name is owned, throwing if it never is.
 */
#include "app/platform/private-bus/PrivateBus.h"

#include "tests/support/Eventually.h"

#include <QDBusConnectionInterface>
#include <QUuid>

#include <stdexcept>

namespace halvern::testing {

PrivateBus::PrivateBus(const std::vector<std::filesystem::path>& serviceFolders)
    : daemon(serviceFolders), address_(QString::fromStdString(daemon.address())) {
    // A failed attempt closes its connection and drops the name that connect() just appended, so
    // connectionNames holds only connections that were made.
    if (!eventually([&] {
            auto connection = connect();
            if (connection.isConnected()) {
                control = connection.name();
                return true;
            }
            QDBusConnection::disconnectFromBus(connection.name());
            connectionNames.pop_back();
            return false;
        })) {
        throw std::runtime_error("cannot connect to the private bus");
    }
}

PrivateBus::~PrivateBus() {
    for (const auto& name : connectionNames) {
        QDBusConnection::disconnectFromBus(name);
    }
}

QDBusConnection PrivateBus::connect() const {
    // A fresh UUID on each call keeps every name unique; Qt hands back the existing connection
    // when a name is reused.
    auto name = QStringLiteral("halvern-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    connectionNames.push_back(name);
    return QDBusConnection::connectToBus(address_, name);
}

bool PrivateBus::hasOwner(const QString& name) const {
    // The control connection is looked up again by its name; a null interface counts as no owner.
    auto* bus = QDBusConnection(control).interface();
    return bus && bus->isServiceRegistered(name).value();
}

DBusMock::DBusMock(const PrivateBus& bus, const std::string& templateName, const QString& busName)
    : mock(startDBusMock(templateName)) {
    if (!eventually([&] { return bus.hasOwner(busName); })) {
        throw std::runtime_error("python-dbusmock did not start the " + templateName + " template");
    }
}

} // namespace halvern::testing
