#include "app/catalogue/MonitoredApplication.h"

#include "platform/bundles/Bundle.h"
#include "shared/foundation/Text.h"

#include <filesystem>

namespace halvern {

std::optional<std::string> effectiveBundleIdentifier(const MonitoredApplication& row) {
    if (row.id == "com.tovesmark.halvern.system-unattributed") {
        return std::nullopt;
    }
    if (row.filterRuleIdentifier && !row.filterRuleIdentifier->empty()) {
        return row.filterRuleIdentifier;
    }
    if (!row.applicationPath) {
        return std::nullopt;
    }
    const std::filesystem::path path(*row.applicationPath);
    if (text::lowercased(path.extension().string()) != ".app") {
        return std::nullopt;
    }
    const auto bundle = bundles::Bundle::open(path);
    return bundle ? bundle->bundleIdentifier() : std::nullopt;
}

} // namespace halvern
