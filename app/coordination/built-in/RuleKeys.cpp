/*
 * Builds the settings key of a row's decision from the rule prefix and the identifier, and reads
 * the stored Boolean under it.
 */
#include "app/coordination/built-in/RuleKeys.h"

#include "app/platform/settings/Settings.h"

namespace halvern {

std::string ruleKey(std::string_view identifier) {
    std::string key(ruleKeyPrefix);
    key.append(identifier);
    return key;
}

std::optional<bool> storedRule(const app::Settings& standardDefaults, std::string_view identifier) {
    return standardDefaults.boolean(ruleKey(identifier));
}

} // namespace halvern
