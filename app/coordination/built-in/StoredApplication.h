#pragma once

#include "app/catalogue/MonitoredApplication.h"
#include "foundation/Json.h"

#include <optional>
#include <string>
#include <vector>

namespace halvern::app {
class Settings;
}

namespace halvern {

// A row kept across launches that the built-in catalogue does not make: an application the user
// added, or an identifier that came from observed traffic.
struct StoredApplication {
    std::string id;
    std::string name;
    // Empty when the row has no path.
    std::string applicationPath;
    // The identifier under which the filter knows the row. Lists stored before it was kept lack it.
    std::optional<std::string> filterRuleIdentifier;
    // True for an application the user added; absent for a row that came from traffic, and in lists stored
    // before it was kept.
    std::optional<bool> addedByUser;

    // The row, allowed and without bytes until the coordinator applies its stored rule.
    MonitoredApplication monitoredApplication() const;

    friend bool operator==(const StoredApplication&, const StoredApplication&) = default;
};

// The stored list; empty when missing or when the document does not decode as a whole.
std::vector<StoredApplication> loadAddedApplications(const app::Settings& standardDefaults);

// Stores the list as one JSON array; false when nothing was stored.
bool storeAddedApplications(app::Settings& standardDefaults, const std::vector<StoredApplication>& applications);

// The stored form of a row.
StoredApplication storedApplication(const MonitoredApplication& row);

// The rows followed by the added rows whose id none of the given rows has, in order.
std::vector<MonitoredApplication> mergeAddedApplications(std::vector<MonitoredApplication> rows,
                                                         const std::vector<MonitoredApplication>& added);

} // namespace halvern

namespace halvern::json {

template <>
struct Coding<StoredApplication> : RecordCoding<StoredApplication> {
    static constexpr auto fields = json::fields(required("id", &StoredApplication::id),
                                                required("name", &StoredApplication::name),
                                                required("applicationPath", &StoredApplication::applicationPath),
                                                optional("filterRuleIdentifier", &StoredApplication::filterRuleIdentifier),
                                                optional("addedByUser", &StoredApplication::addedByUser));
};

} // namespace halvern::json
