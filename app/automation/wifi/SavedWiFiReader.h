#pragma once

#include "app/platform/wifi/WiFiClient.h"

#include <memory>
#include <optional>
#include <string>

namespace halvern {

// The current Wi-Fi network as automation knows it.
struct WiFiNetworkReading {
    // The SSID as text, or its bytes in lower-case hexadecimal when they are not text.
    std::string name;
    // SHA-256 of the SSID bytes, 64 lower-case hexadecimal digits: what saved networks are matched by.
    std::string fingerprint;

    friend bool operator==(const WiFiNetworkReading&, const WiFiNetworkReading&) = default;
};

// Which Wi-Fi network the computer is on, so that a saved network can be recognised again, and what
// to tell the user about the permission to read it. GUI thread; never blocks.
class SavedWiFiReader {
public:
    // Around the system's Wi-Fi client (NetworkManager on the system bus, made at first use).
    SavedWiFiReader();
    explicit SavedWiFiReader(std::shared_ptr<app::WiFiClient> location);

    // The current network's name and fingerprint; nothing without "authorised always", without a
    // Wi-Fi interface, or without an SSID of 1 to 32 bytes.
    std::optional<WiFiNetworkReading> currentNetwork() const;

    // The authorisation state for the settings window, in the interface language.
    std::string authorizationStatusText() const;

    // The source of the authorisation status; automation asks it for authorisation when the user
    // turns Wi-Fi recognition on.
    app::WiFiClient& location() const { return *location_; }

    // The process's Wi-Fi client over the system bus. GUI thread.
    static std::shared_ptr<app::WiFiClient> systemClient();

private:
    std::shared_ptr<app::WiFiClient> location_;
};

} // namespace halvern
