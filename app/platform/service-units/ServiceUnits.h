#pragma once

#include "app/platform/desktop-entries/DesktopLocations.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::app {

// What a systemd service's unit file says of it: its description.
struct ServiceUnit {
    std::string description;

    friend bool operator==(const ServiceUnit&, const ServiceUnit&) = default;
};

// The unit file of a service ("cups.service", or an instance "getty@tty1.service" of its template) in
// the unit folders, in their order; only a file nothing but root can have written counts.
std::optional<ServiceUnit> readServiceUnit(const DesktopLocations& locations, std::string_view unit);

// The same from a unit file's text, for the service `unit`.
ServiceUnit parseServiceUnit(std::string_view text, std::string_view unit);

} // namespace halvern::app
