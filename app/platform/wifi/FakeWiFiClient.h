#pragma once

#include "app/platform/wifi/WiFiClient.h"

namespace halvern::app {

// A Wi-Fi client for tests: the test sets the interface and the authorisation.
class FakeWiFiClient : public WiFiClient {
    Q_OBJECT
public:
    using WiFiClient::WiFiClient;

    std::optional<WiFiInterface> interface() const override { return current; }
    LocationAuthorizationStatus authorizationStatus() const override { return status; }
    void requestWhenInUseAuthorization() override { ++requests; }

    void setInterface(const std::optional<WiFiInterface>& next) {
        current = next;
        Q_EMIT changed();
    }
    void setAuthorizationStatus(LocationAuthorizationStatus next) {
        status = next;
        Q_EMIT changed();
    }
    // An interface associated with the network of these SSID bytes (text when they are UTF-8).
    void associate(const std::vector<std::uint8_t>& ssidData) { setInterface(WiFiInterface{ssidData, utf8Text(ssidData)}); }

    int authorizationRequests() const { return requests; }

private:
    // GUI thread.
    std::optional<WiFiInterface> current;
    LocationAuthorizationStatus status = LocationAuthorizationStatus::authorizedAlways;
    int requests = 0;
};

} // namespace halvern::app
