#include "app/coordination/built-in/RuleKeys.h"

#include "platform/defaults/Defaults.h"

namespace halvern {

std::string ruleKey(std::string_view identifier) {
    std::string key(ruleKeyPrefix);
    key.append(identifier);
    return key;
}

std::optional<bool> storedRule(const defaults::Defaults& standardDefaults, std::string_view identifier) {
    return standardDefaults.boolean(ruleKey(identifier));
}

} // namespace halvern
