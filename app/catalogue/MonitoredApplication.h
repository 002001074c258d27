#pragma once

#include "app/catalogue/ApplicationAvailability.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace halvern {

// How a row's icon is drawn.
enum class ApplicationIconKind { application, systemService, halvernProcess, noIcon };

// One row of the application list: an application, a service group, a known system process or an
// observed companion process, with its decision and its traffic.
struct MonitoredApplication {
    std::string id;
    std::string name;
    // A system symbol name and its tint (a colour name or #rrggbb), drawn by the views.
    std::string symbol;
    std::string tint;
    std::int64_t bytes = 0;
    bool isAllowed = true;
    // A bundle path, an icon file, or a built-in artwork address halvern-icon://<name>.
    std::optional<std::string> applicationPath;
    ApplicationIconKind iconKind = ApplicationIconKind::application;
    std::optional<std::string> filterRuleIdentifier;
    ApplicationAvailability availability = ApplicationAvailability::unknown;
    std::optional<std::string> cachedIconPath;

    auto fields() const {
        return std::tie(id, name, symbol, tint, bytes, isAllowed, applicationPath, iconKind, filterRuleIdentifier,
                        availability, cachedIconPath);
    }
    friend bool operator==(const MonitoredApplication& a, const MonitoredApplication& b) {
        return a.fields() == b.fields();
    }
};

// The identifier under which the content filter knows the row: none for the unattributed row; its
// filter rule identifier when not empty; else the bundle identifier of the bundle at an ".app" path.
std::optional<std::string> effectiveBundleIdentifier(const MonitoredApplication& row);

} // namespace halvern
