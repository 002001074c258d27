/*
 * Reads the current Wi-Fi interface from NetworkManager over D-Bus without blocking the GUI
 * thread. The client watches the service's owner and its PropertiesChanged, DeviceAdded and
 * DeviceRemoved signals. Each relevant signal calls refresh, which runs Worker::read on the
 * worker's queue and hands the result to refreshed. Worker::read makes blocking Properties.Get
 * calls to find the Wi-Fi device, its active access point and that point's SSID. The reading and
 * readAgain flags keep one read in flight at a time, and interface and authorizationStatus answer
 * from the cached reachable and current.
 */
#include "app/platform/wifi/NetworkManagerWiFiClient.h"

#include "app/platform/main-thread/MainThread.h"
#include "platform/dispatch/Queue.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

#include <set>

namespace halvern::app {

namespace {

const QString service = QStringLiteral("org.freedesktop.NetworkManager");
const QString managerPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString managerInterface = QStringLiteral("org.freedesktop.NetworkManager");
const QString deviceInterface = QStringLiteral("org.freedesktop.NetworkManager.Device");
const QString wirelessInterface = QStringLiteral("org.freedesktop.NetworkManager.Device.Wireless");
const QString activeConnectionInterface = QStringLiteral("org.freedesktop.NetworkManager.Connection.Active");
const QString accessPointInterface = QStringLiteral("org.freedesktop.NetworkManager.AccessPoint");
constexpr uint wifiDeviceType = 2;
// NetworkManager answers in microseconds; a daemon that hangs must not hold the reading for long.
constexpr int callTimeoutMilliseconds = 5000;

// The properties whose change can change which SSID is current. Others (signal strength, traffic
// counters) change all the time and are ignored.
const std::set<QString> relevantProperties = {
    "PrimaryConnection", "ActiveConnections", "Devices", "ActiveAccessPoint", "Ssid", "DeviceType", "State",
};

// Calls org.freedesktop.DBus.Properties.Get and unwraps the variant; an error reply, an empty
// reply or a time-out after callTimeoutMilliseconds gives nothing. The call blocks, and in this
// file it is reached only from Worker::read.
std::optional<QVariant> readProperty(const QDBusConnection& bus, const QString& path, const QString& interface,
                                 const QString& name) {
    auto call = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                               QStringLiteral("Get"));
    call << interface << name;
    auto reply = bus.call(call, QDBus::Block, callTimeoutMilliseconds);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

std::vector<QString> objectPaths(const std::optional<QVariant>& value) {
    std::vector<QString> paths;
    // Anything but an array of object paths ("ao") gives an empty list rather than an error, so a
    // missing or oddly typed property reads as no devices.
    if (!value || !value->canConvert<QDBusArgument>()) {
        return paths;
    }
    auto argument = value->value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("ao")) {
        return paths;
    }
    for (const auto& path : qdbus_cast<QList<QDBusObjectPath>>(argument)) {
        paths.push_back(path.path());
    }
    return paths;
}

std::optional<QString> objectPath(const std::optional<QVariant>& value) {
    if (!value || value->metaType() != QMetaType::fromType<QDBusObjectPath>()) {
        return std::nullopt;
    }
    auto path = value->value<QDBusObjectPath>().path();
    // A property holding the root path "/" reads the same as a missing one.
    if (path.isEmpty() || path == QLatin1String("/")) {
        return std::nullopt;
    }
    return path;
}

bool isWiFiDevice(const QDBusConnection& bus, const QString& device) {
    auto type = readProperty(bus, device, deviceInterface, QStringLiteral("DeviceType"));
    return type && type->metaType() == QMetaType::fromType<uint>() && type->toUInt() == wifiDeviceType;
}

// The device of the primary connection when it is a Wi-Fi device, else the first Wi-Fi device.
std::optional<QString> wifiDevice(const QDBusConnection& bus) {
    // The primary connection's Wi-Fi device wins. Only when that connection has none are all
    // devices searched, and the first Wi-Fi device in the order NetworkManager lists them is
    // taken.
    if (auto primary = objectPath(readProperty(bus, managerPath, managerInterface, QStringLiteral("PrimaryConnection")))) {
        for (const auto& device : objectPaths(readProperty(bus, *primary, activeConnectionInterface, QStringLiteral("Devices")))) {
            if (isWiFiDevice(bus, device)) {
                return device;
            }
        }
    }
    for (const auto& device : objectPaths(readProperty(bus, managerPath, managerInterface, QStringLiteral("Devices")))) {
        if (isWiFiDevice(bus, device)) {
            return device;
        }
    }
    return std::nullopt;
}

} // namespace

struct NetworkManagerWiFiClient::Reading {
    bool reachable = false;
    std::optional<WiFiInterface> interface;
};

// The bus and the queue the blocking reads run on, shared with the reads in flight so that they may
// outlive the client.
struct NetworkManagerWiFiClient::Worker {
    QDBusConnection bus;
    dispatch::Queue queue{"halvern.wifi"};

    Reading read() const {
        Reading reading;
        auto* daemon = bus.interface();
        // The bus daemon is asked whether the service has an owner before any NetworkManager call,
        // and an absent service returns here without any property reads.
        reading.reachable = daemon && daemon->isServiceRegistered(service).value();
        if (!reading.reachable) {
            return reading;
        }
        auto device = wifiDevice(bus);
        // Reachable but with no Wi-Fi device leaves interface empty, which interface() then
        // reports as no interface at all.
        if (!device) {
            return reading;
        }
        WiFiInterface interface;
        if (auto accessPoint = objectPath(readProperty(bus, *device, wirelessInterface, QStringLiteral("ActiveAccessPoint")))) {
            auto ssid = readProperty(bus, *accessPoint, accessPointInterface, QStringLiteral("Ssid"));
            if (ssid && ssid->metaType() == QMetaType::fromType<QByteArray>()) {
                auto bytes = ssid->toByteArray();
                interface.ssidData = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
                interface.ssid = utf8Text(*interface.ssidData);
            }
        }
        // A device with no active access point, or whose SSID is not a byte array, still yields an
        // interface with ssidData and ssid empty. That means a device that is not associated,
        // which is distinct from no device at all.
        reading.interface = interface;
        return reading;
    }
};

NetworkManagerWiFiClient::NetworkManagerWiFiClient(QDBusConnection bus, QObject* parent)
    : WiFiClient(parent), worker(std::make_shared<Worker>(Worker{bus})) {
    auto* watcher = new QDBusServiceWatcher(service, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    // An owner change covers NetworkManager starting, stopping or restarting, and each one
    // triggers a new reading.
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &NetworkManagerWiFiClient::refresh);
    // Any PropertiesChanged of NetworkManager's objects: the standard one and the older one of
    // NetworkManager's own interfaces, told apart in noticeSignal.
    bus.connect(service, QString(), QString(), QStringLiteral("PropertiesChanged"), this,
                SLOT(noticeSignal(QDBusMessage)));
    bus.connect(service, managerPath, managerInterface, QStringLiteral("DeviceAdded"), this,
                SLOT(noticeSignal(QDBusMessage)));
    bus.connect(service, managerPath, managerInterface, QStringLiteral("DeviceRemoved"), this,
                SLOT(noticeSignal(QDBusMessage)));
    // Whether NetworkManager is there is asked of the bus daemon, which answers at once; the Wi-Fi
    // interface follows from the first reading.
    auto* daemon = bus.interface();
    reachable = daemon && daemon->isServiceRegistered(service).value();
    refresh();
}

NetworkManagerWiFiClient::~NetworkManagerWiFiClient() = default;

std::optional<WiFiInterface> NetworkManagerWiFiClient::interface() const {
    return current;
}

LocationAuthorizationStatus NetworkManagerWiFiClient::authorizationStatus() const {
    return reachable ? LocationAuthorizationStatus::authorizedAlways : LocationAuthorizationStatus::restricted;
}

void NetworkManagerWiFiClient::noticeSignal(const QDBusMessage& message) {
    // DeviceAdded and DeviceRemoved carry no property names, so they refresh unconditionally.
    if (message.member() != QLatin1String("PropertiesChanged")) {
        refresh();
        return;
    }
    // Every argument is scanned for a string-to-variant map. The standard signal carries that map
    // after the interface name and the older one carries it alone, so this one loop handles both.
    for (const auto& argument : message.arguments()) {
        if (!argument.canConvert<QDBusArgument>()) {
            continue;
        }
        auto changes = argument.value<QDBusArgument>();
        if (changes.currentSignature() != QLatin1String("a{sv}")) {
            continue;
        }
        // One relevant name is enough; a change touching only properties outside
        // relevantProperties triggers no read.
        for (const auto& name : qdbus_cast<QVariantMap>(changes).keys()) {
            if (relevantProperties.contains(name)) {
                refresh();
                return;
            }
        }
    }
}

void NetworkManagerWiFiClient::refresh() {
    // One reading at a time; a change heard meanwhile is read once more after it.
    if (reading) {
        // readAgain is a flag, not a count: three signals during one read cause exactly one
        // further read.
        readAgain = true;
        return;
    }
    reading = true;
    auto deliver = MainThread::bind(this, [this](const Reading& result) { refreshed(result); });
    // The lambda holds its own copy of the shared Worker, and the read's result reaches refreshed
    // through deliver.
    worker->queue.async([worker = worker, deliver] { deliver(worker->read()); });
}

void NetworkManagerWiFiClient::refreshed(const Reading& result) {
    reading = false;
    // The comparison is made before the fields are overwritten, so changed is emitted only when
    // reachable or the interface actually differs.
    bool differs = result.reachable != reachable || result.interface != current;
    reachable = result.reachable;
    current = result.interface;
    if (readAgain) {
        readAgain = false;
        // The follow-up read starts before changed is emitted, so a listener calling interface()
        // sees this result while the next reading is already pending.
        refresh();
    }
    if (differs) {
        Q_EMIT changed();
    }
}

} // namespace halvern::app
