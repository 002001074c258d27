#pragma once

#include <QObject>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvern::app {

// May the application read the Wi-Fi name: the values of the platform's location authorisation.
enum class LocationAuthorizationStatus {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorizedAlways = 3,
    authorizedWhenInUse = 4,
};

// The Wi-Fi interface in use, as last heard from the system.
struct WiFiInterface {
    // The SSID's raw bytes; nothing while not associated with a network.
    std::optional<std::vector<std::uint8_t>> ssidData;
    // The SSID as text: its bytes when they are valid UTF-8, else nothing.
    std::optional<std::string> ssid;

    friend bool operator==(const WiFiInterface&, const WiFiInterface&) = default;
};

// The current Wi-Fi interface and whether it may be read. Lives on the GUI thread; its reads never
// block (they answer from what was last heard), and `changed` is emitted there after what they answer
// changed.
class WiFiClient : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The interface of the Wi-Fi device in use; nothing when there is none (or it cannot be known).
    virtual std::optional<WiFiInterface> interface() const = 0;
    virtual LocationAuthorizationStatus authorizationStatus() const = 0;
    // Asks the user for permission to read the Wi-Fi name where the system has such a permission.
    virtual void requestWhenInUseAuthorization() = 0;

Q_SIGNALS:
    void changed();
};

// The UTF-8 text of the bytes, or nothing when they are not valid UTF-8.
std::optional<std::string> utf8Text(const std::vector<std::uint8_t>& bytes);

} // namespace halvern::app
