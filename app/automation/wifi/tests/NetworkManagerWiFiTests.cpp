/*
 * Runs python-dbusmock's networkmanager template on a private bus and drives it through the
 * control connection. Each test builds devices and access points, then watches a
 * NetworkManagerWiFiClient on its own connection follow the changes through SavedWiFiReader or the
 * client's interface. Because readings arrive asynchronously, every expectation about them waits
 * in processEventsUntil.
 */
#include "app/automation/wifi/SavedWiFiReader.h"
#include "app/localization/L10n.h"
#include "app/platform/private-bus/PrivateBus.h"
#include "app/platform/test-support/QtTestSupport.h"
#include "app/platform/wifi/NetworkManagerWiFiClient.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <gtest/gtest.h>

namespace halvern {
namespace {

using app::LocationAuthorizationStatus;
using app::NetworkManagerWiFiClient;
using testing::processEventsUntil;

const QString networkManager = "org.freedesktop.NetworkManager";
const QString managerPath = "/org/freedesktop/NetworkManager";
const QString mockInterface = "org.freedesktop.DBus.Mock";
const QString wireless = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr uint activated = 100;

// NetworkManager as python-dbusmock's template plays it on a private system bus, with the properties
// the template leaves out added as a client needs them.
class NetworkManagerTest : public ::testing::Test {
protected:
    // Fails the test on any reply that is not a plain reply, naming the method and the error. The
    // arguments are then empty, so callers reading value(0) get an empty string.
    QVariantList call(const QString& path, const QString& interface, const QString& method, const QVariantList& arguments) {
        auto message = QDBusMessage::createMethodCall(networkManager, path, interface, method);
        message.setArguments(arguments);
        auto reply = control.call(message);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << method.toStdString() << ": " << reply.errorMessage().toStdString();
        return reply.arguments();
    }

    void setProperty(const QString& path, const QString& interface, const QString& name, const QVariant& value) {
        // Wraps the value in QDBusVariant so that it travels as a variant, as Properties.Set
        // requires.
        call(path, "org.freedesktop.DBus.Properties", "Set", {interface, name, QVariant::fromValue(QDBusVariant(value))});
    }

    // Adds the property first: the template's objects lack some that NetworkManager has.
    void addProperty(const QString& path, const QString& interface, const QString& name, const QVariant& value) {
        call(path, "org.freedesktop.DBus.Mock", "AddProperty", {interface, name, QVariant::fromValue(QDBusVariant(value))});
    }

    QString addWiFiDevice(const QString& name) {
        return call(managerPath, mockInterface, "AddWiFiDevice", {name, name, activated}).value(0).toString();
    }

    QString addAccessPoint(const QString& device, const QString& name, const QString& ssid) {
        return call(managerPath, mockInterface, "AddAccessPoint",
                    {device, name, ssid, QString("00:11:22:33:44:55"), uint(2), uint(2437), uint(54000),
                     QVariant::fromValue(uchar(80)), uint(0)})
            .value(0)
            .toString();
    }

    void associate(const QString& device, const QString& accessPoint) {
        // The property is added rather than set because the template's device starts without
        // ActiveAccessPoint. Later switches in a test use setProperty.
        addProperty(device, wireless, "ActiveAccessPoint", QVariant::fromValue(QDBusObjectPath(accessPoint)));
    }

    std::unique_ptr<NetworkManagerWiFiClient> makeClient() {
        // The client gets a connection of its own to the private bus, separate from control.
        return std::make_unique<NetworkManagerWiFiClient>(bus.connect());
    }

    testing::PrivateBus bus;
    // Held in an optional so a test can stop the service and start it again. It is declared after
    // bus because it is built from it.
    std::optional<testing::DBusMock> mock{std::in_place, bus, "networkmanager", networkManager};
    QDBusConnection control = bus.connect();
};

TEST_F(NetworkManagerTest, ReadsTheActiveAccessPointsNameAndFollowsItsChanges) {
    auto device = addWiFiDevice("wlan0");
    auto hotel = addAccessPoint(device, "hotel", "Hotel");
    auto cafe = addAccessPoint(device, "cafe", "Cafe");
    associate(device, hotel);

    auto client = std::shared_ptr<NetworkManagerWiFiClient>(makeClient());
    SavedWiFiReader reader(client);
    EXPECT_EQ(client->authorizationStatus(), LocationAuthorizationStatus::authorizedAlways);
    // The client reads asynchronously, so the test spins the event loop until a reading appears.
    ASSERT_TRUE(processEventsUntil([&] { return reader.currentNetwork().has_value(); }));
    EXPECT_EQ(reader.currentNetwork()->name, "Hotel");
    // The same SSID bytes give this same fingerprint with the fake client in SavedWiFiReaderTests.
    EXPECT_EQ(reader.currentNetwork()->fingerprint, "509b3c4e5dad347d7d5fa440fc03e800e196e15eed6f3aa884534b65e8da0c24");

    // Moving the device to the other access point must reach the existing reader, with no new
    // client made.
    setProperty(device, wireless, "ActiveAccessPoint", QVariant::fromValue(QDBusObjectPath(cafe)));
    ASSERT_TRUE(processEventsUntil([&] { return reader.currentNetwork() && reader.currentNetwork()->name == "Cafe"; }));

    // A name that is no UTF-8 comes as bytes only.
    setProperty(cafe, "org.freedesktop.NetworkManager.AccessPoint", "Ssid", QByteArray("\xff\xfe" "ab"));
    // A change to the SSID of the access point now active is followed too. The bytes ff fe 61 62
    // are no UTF-8, so the name comes out in hex.
    ASSERT_TRUE(processEventsUntil([&] { return reader.currentNetwork() && reader.currentNetwork()->name == "fffe6162"; }));
    EXPECT_EQ(client->interface()->ssidData, (std::vector<std::uint8_t>{0xff, 0xfe, 'a', 'b'}));
    EXPECT_FALSE(client->interface()->ssid);

    // The object path "/" stands for no access point.
    setProperty(device, wireless, "ActiveAccessPoint", QVariant::fromValue(QDBusObjectPath("/")));
    ASSERT_TRUE(processEventsUntil([&] { return !reader.currentNetwork(); }));
    // The interface remains but has no SSID bytes, which is why currentNetwork gave nothing.
    ASSERT_TRUE(client->interface()) << "the device is there, associated with nothing";
}

TEST_F(NetworkManagerTest, PrefersTheWiFiDeviceOfThePrimaryConnection) {
    auto first = addWiFiDevice("wlan0");
    auto second = addWiFiDevice("wlan1");
    // Both devices are associated, so only PrimaryConnection can decide which of them is read.
    associate(first, addAccessPoint(first, "neighbour", "Neighbour"));
    associate(second, addAccessPoint(second, "home", "Home"));
    const QString active = "/org/freedesktop/NetworkManager/ActiveConnection/primary";
    // The active connection object lists only the second device.
    call(managerPath, "org.freedesktop.DBus.Mock", "AddObject",
         {active, "org.freedesktop.NetworkManager.Connection.Active",
          QVariantMap{{"Devices", QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(second)})}},
          QVariant::fromValue(QList<QVariant>{})});
    // PrimaryConnection is added only after the object it points at exists.
    addProperty(managerPath, networkManager, "PrimaryConnection", QVariant::fromValue(QDBusObjectPath(active)));

    auto client = std::shared_ptr<NetworkManagerWiFiClient>(makeClient());
    SavedWiFiReader reader(client);
    ASSERT_TRUE(processEventsUntil([&] { return reader.currentNetwork().has_value(); }));
    EXPECT_EQ(reader.currentNetwork()->name, "Home");
}

TEST_F(NetworkManagerTest, WithoutWiFiDeviceThereIsNoInterface) {
    call(managerPath, mockInterface, "AddEthernetDevice", {QString("eth0"), QString("eth0"), activated});
    auto client = makeClient();
    bool heard = false;
    // The slot is connected before the Wi-Fi device is added, so a changed signal can only come
    // from that later addition.
    QObject::connect(client.get(), &app::WiFiClient::changed, [&] { heard = true; });
    // The first reading finds nothing new; adding a Wi-Fi device afterwards shows it was made.
    addWiFiDevice("wlan0");
    ASSERT_TRUE(processEventsUntil([&] { return client->interface().has_value(); }));
    EXPECT_TRUE(heard);
    // A device that was never associated has no SSID bytes, yet the status is already
    // authorizedAlways.
    EXPECT_FALSE(client->interface()->ssidData);
    EXPECT_EQ(client->authorizationStatus(), LocationAuthorizationStatus::authorizedAlways);
}

TEST_F(NetworkManagerTest, WithoutNetworkManagerReadingIsRestrictedUntilItComes) {
    // Dropping the mock takes NetworkManager's name off the bus. The wait makes sure the client
    // starts with no owner for it.
    mock.reset();
    ASSERT_TRUE(processEventsUntil([&] { return !bus.hasOwner(networkManager); }));
    auto client = std::shared_ptr<NetworkManagerWiFiClient>(makeClient());
    SavedWiFiReader reader(client);
    EXPECT_EQ(client->authorizationStatus(), LocationAuthorizationStatus::restricted);
    EXPECT_FALSE(reader.currentNetwork());
    L10n::State::shared().setLanguage(HalvernLanguage::english);
    EXPECT_EQ(reader.authorizationStatusText(), "The Wi-Fi name is unavailable (NetworkManager does not answer); selection by network type is available");

    // A new mock on the same name must bring the existing client from restricted to
    // authorizedAlways.
    mock.emplace(bus, "networkmanager", networkManager);
    ASSERT_TRUE(processEventsUntil(
        [&] { return client->authorizationStatus() == LocationAuthorizationStatus::authorizedAlways; }));
}

} // namespace
} // namespace halvern
