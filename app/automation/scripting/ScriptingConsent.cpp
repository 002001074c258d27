#include "app/automation/scripting/ScriptingConsent.h"

#include "platform/defaults/Defaults.h"

namespace halvern {

std::optional<bool> ScriptingConsentStore::answer(const std::string& identity) const {
    auto answers = defaults->dictionary(key);
    if (!answers) {
        return std::nullopt;
    }
    return answers->boolean(identity);
}

bool ScriptingConsentStore::remember(const std::string& identity, bool allowed) {
    return defaults->update(key, [&](const std::optional<defaults::Value>& current) -> std::optional<defaults::Value> {
        defaults::Dictionary answers;
        if (current && current->dictionary()) {
            answers = *current->dictionary();
        }
        answers.insert_or_assign(identity, defaults::Value(allowed));
        // Made in place: a temporary value here makes GCC 12 warn (wrongly, -Wmaybe-uninitialized) in Release.
        return std::optional<defaults::Value>(std::in_place, std::move(answers));
    });
}

} // namespace halvern
