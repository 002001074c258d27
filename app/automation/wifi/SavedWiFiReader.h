#pragma once

#include "app/automation/controller/WiFiNetworkReader.h"
#include "app/platform/wifi/WiFiClient.h"

#include <memory>
#include <optional>
#include <string>

namespace halvern {

// Which Wi-Fi network the computer is on, so that a saved network can be recognised again, and what
// to tell the user about the permission to read it. GUI thread; never blocks.
class SavedWiFiReader : public WiFiNetworkReader {
public:
    // Around a Wi-Fi client (the app's: NetworkManager on the system bus).
    explicit SavedWiFiReader(std::shared_ptr<app::WiFiClient> location);

    // The current network's name and fingerprint; nothing without "authorised always", without a
    // Wi-Fi interface, or without an SSID of 1 to 32 bytes.
    std::optional<WiFiNetwork> currentNetwork() override;

    // The authorisation state for the settings window, in the interface language.
    std::string authorizationStatusText() const;

    // The source of the authorisation status; automation asks it for authorisation when the user
    // turns Wi-Fi recognition on.
    app::WiFiClient& location() const { return *location_; }
    void requestWhenInUseAuthorization() override { location_->requestWhenInUseAuthorization(); }

private:
    std::shared_ptr<app::WiFiClient> location_;
};

} // namespace halvern
