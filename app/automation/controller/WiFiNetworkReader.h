#pragma once

#include <optional>
#include <string>

namespace halvern {

// The current Wi-Fi network as automation recognises it.
struct WiFiNetwork {
    // The SSID as text, or its bytes in lower-case hexadecimal when they are not text.
    std::string name;
    // SHA-256 of the SSID bytes as 64 lower-case hexadecimal digits.
    std::string fingerprint;

    friend bool operator==(const WiFiNetwork&, const WiFiNetwork&) = default;
};

// Reads the current Wi-Fi network for the automation controller. GUI thread; a read never blocks.
class WiFiNetworkReader {
public:
    virtual ~WiFiNetworkReader() = default;

    // The current network, or nothing (no permission, no Wi-Fi device, not associated, bad SSID).
    virtual std::optional<WiFiNetwork> currentNetwork() = 0;
    // Asks for the permission that reading the network needs, when the system has such a thing.
    virtual void requestWhenInUseAuthorization() = 0;
};

} // namespace halvern
