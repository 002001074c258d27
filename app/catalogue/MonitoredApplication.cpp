/*
 * Works out which identifier a list row is filtered under. effectiveBundleIdentifier takes the
 * row's stored filter rule identifier, or opens the bundle at an application row's ".app" path and
 * reads its identifier. filterIdentity passes that result, or an application row's own id, to the
 * system-service catalogue. It then falls back to the bundle identifier, or, for service, group
 * and category rows, to the row id.
 */
#include "app/catalogue/MonitoredApplication.h"

#include "platform/bundles/Bundle.h"
#include "foundation/Text.h"
#include "shared/ownership/RuleIdentifiers.h"
#include "shared/ownership/SystemServiceCatalogue.h"

#include <filesystem>

namespace halvern {

std::optional<std::string> effectiveBundleIdentifier(const MonitoredApplication& row) {
    if (row.id == rules::systemUnattributed) {
        return std::nullopt;
    }
    if (row.filterRuleIdentifier && !row.filterRuleIdentifier->empty()) {
        return row.filterRuleIdentifier;
    }
    if (!row.applicationPath || row.iconKind != ApplicationIconKind::application) {
        return std::nullopt;
    }
    const std::filesystem::path path(*row.applicationPath);
    // The extension is compared lowercased, so a bundle named Tool.APP is opened as well.
    if (text::lowercased(path.extension().string()) != ".app") {
        return std::nullopt;
    }
    const auto bundle = bundles::Bundle::open(path);
    return bundle ? bundle->bundleIdentifier() : std::nullopt;
}

std::optional<std::string> filterIdentity(const MonitoredApplication& row) {
    if (row.id == rules::systemUnattributed) {
        return std::nullopt;
    }
    const auto bundleIdentifier = effectiveBundleIdentifier(row);
    // An application row that found no installed application still names the bundle it stands for.
    const std::string_view identifier =
        bundleIdentifier ? std::string_view(*bundleIdentifier)
                         : (row.iconKind == ApplicationIconKind::application ? std::string_view(row.id)
                                                                           : std::string_view());
    if (!identifier.empty()) {
        // A catalogue owner takes precedence: a row whose bundle identifier the catalogue files
        // under a group returns that group, not the bundle identifier.
        if (const auto service = systemServiceOwner(identifier)) {
            return std::string(*service);
        }
    }
    if (bundleIdentifier) {
        return bundleIdentifier;
    }
    if (isSystemServiceIdentifier(row.id) || row.id.starts_with(rules::systemGroupPrefix) ||
        row.id.starts_with(rules::categoryPrefix)) {
        return row.id;
    }
    return std::nullopt;
}

} // namespace halvern
