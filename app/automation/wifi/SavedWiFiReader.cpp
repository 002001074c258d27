/*
 * Turns the Wi-Fi client's current interface into a WiFiNetwork reading: a display name plus a
 * fingerprint derived only from the raw SSID bytes, so a network is recognised by its bytes rather
 * than by how its name reads. Readings are given only while the client reports "authorised
 * always". authorizationStatusText maps the same client status to a message in the interface
 * language.
 */
#include "app/automation/wifi/SavedWiFiReader.h"

#include "app/catalogue/IconCache.h"
#include "app/localization/L10n.h"

#include <QCryptographicHash>

#include <fmt/format.h>

namespace halvern {

namespace {

// The longest SSID 802.11 allows.
constexpr std::size_t maximumSSIDLength = 32;

} // namespace

SavedWiFiReader::SavedWiFiReader(std::shared_ptr<app::WiFiClient> location) : location_(std::move(location)) {}

std::optional<WiFiNetwork> SavedWiFiReader::currentNetwork() {
    if (location_->authorizationStatus() != app::LocationAuthorizationStatus::authorizedAlways) {
        return std::nullopt;
    }
    auto interface = location_->interface();
    // An SSID outside 1 to 32 bytes gives no reading; the tests check this at 0 and 33 bytes.
    if (!interface || !interface->ssidData || interface->ssidData->empty() ||
        interface->ssidData->size() > maximumSSIDLength) {
        return std::nullopt;
    }
    const auto& bytes = *interface->ssidData;
    std::string name;
    if (interface->ssid) {
        name = *interface->ssid;
    } else {
        // For example, the bytes ff fe 61 62 name the network "fffe6162".
        for (auto byte : bytes) {
            name += fmt::format("{:02x}", byte);
        }
    }
    // Hashes the SSID bytes, not the name, so a network named in hex and the same bytes named as
    // text share one fingerprint.
    auto digest = QCryptographicHash::hash(QByteArrayView(bytes.data(), qsizetype(bytes.size())),
                                           QCryptographicHash::Sha256);
    auto fingerprint =
        sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(digest.constData()), std::size_t(digest.size())));
    return WiFiNetwork{std::move(name), std::move(fingerprint)};
}

std::string SavedWiFiReader::authorizationStatusText() const {
    using Status = app::LocationAuthorizationStatus;
    switch (location_->authorizationStatus()) {
    case Status::restricted:
    case Status::denied:
        return L10n::text("The Wi-Fi name is unavailable (NetworkManager does not answer); selection by network "
                          "type is available");
    case Status::notDetermined:
        return L10n::text("The Wi-Fi name will be read from NetworkManager");
    case Status::authorizedAlways:
        return L10n::text("Разрешение на распознавание Wi-Fi получено");
    // Any other status, such as authorizedWhenInUse, gets the generic text.
    default:
        return L10n::text("Имя Wi-Fi недоступно");
    }
}

} // namespace halvern
