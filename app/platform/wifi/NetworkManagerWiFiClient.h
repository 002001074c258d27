#pragma once

#include "app/platform/wifi/WiFiClient.h"

#include <QDBusConnection>
#include <QDBusMessage>

#include <memory>

namespace halvern::app {

// The Wi-Fi interface as NetworkManager describes it on the system bus: the Wi-Fi device of the
// primary connection, else the first Wi-Fi device, its active access point and that point's SSID.
// The answer is read off the GUI thread whenever NetworkManager announces a change that bears on it
// (PropertiesChanged, devices added or removed, the service coming or going), so that a read never
// waits for the bus. Reading is authorised ("authorised always") while NetworkManager is on the bus,
// and "restricted" while it is not.
class NetworkManagerWiFiClient : public WiFiClient {
    Q_OBJECT
public:
    // Reads through `bus`: the system bus in the application, a private bus in tests.
    explicit NetworkManagerWiFiClient(QDBusConnection bus, QObject* parent = nullptr);
    ~NetworkManagerWiFiClient() override;

    std::optional<WiFiInterface> interface() const override;
    LocationAuthorizationStatus authorizationStatus() const override;
    // NetworkManager asks for no permission: nothing to do.
    void requestWhenInUseAuthorization() override {}

private Q_SLOTS:
    void noticeSignal(const QDBusMessage& message);

private:
    struct Reading;
    void refresh();
    void refreshed(const Reading& reading);

    struct Worker;
    std::shared_ptr<Worker> worker;
    // GUI thread.
    bool reachable = false;
    std::optional<WiFiInterface> current;
    bool reading = false;
    bool readAgain = false;
};

} // namespace halvern::app
