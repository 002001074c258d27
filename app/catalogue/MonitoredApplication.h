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
    // The user added it (Add Application): it is listed before it has traffic, so that it can be blocked
    // before it sends.
    bool addedByUser = false;

    auto fields() const {
        return std::tie(id, name, symbol, tint, bytes, isAllowed, applicationPath, iconKind, filterRuleIdentifier,
                        availability, cachedIconPath, addedByUser);
    }
    friend bool operator==(const MonitoredApplication& a, const MonitoredApplication& b) {
        return a.fields() == b.fields();
    }
};

// The bundle identifier the row stands for: none for the unattributed row; its filter rule identifier
// when not empty; else, for an application row, the bundle identifier of the bundle at an ".app"
// path. The path of any other row is only its icon, whose bundle the row does not stand for.
std::optional<std::string> effectiveBundleIdentifier(const MonitoredApplication& row);

// The identifier under which the extension files the row's traffic, and so the one its switch
// publishes: the shared system-service catalogue's group or parent identifier for the row's bundle
// identifier (known also when the application is not installed), else that bundle identifier; for a
// row without one, its id when the catalogue files traffic under that id. None: the row cannot be
// enforced, and must not offer a switch.
std::optional<std::string> filterIdentity(const MonitoredApplication& row);

inline bool isEnforceable(const MonitoredApplication& row) {
    return filterIdentity(row).has_value();
}

} // namespace halvern
