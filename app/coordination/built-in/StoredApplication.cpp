/*
 * Converts between stored rows and catalogue rows, and keeps the list as one JSON document under
 * `addedApplicationsKey`; merging appends stored rows after the given ones.
 */
#include "app/coordination/built-in/StoredApplication.h"

#include "app/coordination/built-in/BuiltInCatalogue.h"
#include "app/coordination/built-in/RuleKeys.h"
#include "app/platform/settings/Settings.h"

#include <set>

namespace halvern {

// Every stored row is shown as a plain application. An empty path or filter identifier becomes
// absent, and an absent `addedByUser` counts as false.
MonitoredApplication StoredApplication::monitoredApplication() const {
    MonitoredApplication row;
    row.id = id;
    row.name = name;
    row.symbol = "app.fill";
    row.tint = accentTint;
    if (!applicationPath.empty()) {
        row.applicationPath = applicationPath;
    }
    row.iconKind = ApplicationIconKind::application;
    if (filterRuleIdentifier && !filterRuleIdentifier->empty()) {
        row.filterRuleIdentifier = filterRuleIdentifier;
    }
    row.addedByUser = addedByUser.value_or(false);
    return row;
}

std::vector<StoredApplication> loadAddedApplications(const app::Settings& standardDefaults) {
    const auto data = standardDefaults.data(addedApplicationsKey);
    if (!data) {
        return {};
    }
    // The stored bytes are read as the JSON text; if any element fails to decode, the result is an
    // empty list.
    const std::string_view document(reinterpret_cast<const char*>(data->data()), data->size());
    return json::decode<std::vector<StoredApplication>>(document).value_or(std::vector<StoredApplication>{});
}

bool storeAddedApplications(app::Settings& standardDefaults, const std::vector<StoredApplication>& applications) {
    const auto document = json::encode(applications);
    if (!document) {
        return false;
    }
    // Reached only when encoding succeeded; otherwise the previously stored value is left as it
    // was.
    standardDefaults.set(addedApplicationsKey, defaults::Data(document->begin(), document->end()));
    return true;
}

// An absent path is stored as empty and a false `addedByUser` is stored as absent, so
// `monitoredApplication` restores both.
StoredApplication storedApplication(const MonitoredApplication& row) {
    return {row.id, row.name, row.applicationPath.value_or(std::string()), row.filterRuleIdentifier,
            row.addedByUser ? std::optional<bool>(true) : std::nullopt};
}

// Only the given rows' ids are checked, so two added rows sharing an id that no given row has are
// both appended.
std::vector<MonitoredApplication> mergeAddedApplications(std::vector<MonitoredApplication> rows,
                                                         const std::vector<MonitoredApplication>& added) {
    std::set<std::string, std::less<>> present;
    for (const auto& row : rows) {
        present.insert(row.id);
    }
    for (const auto& row : added) {
        if (!present.contains(row.id)) {
            rows.push_back(row);
        }
    }
    return rows;
}

} // namespace halvern
