#include "app/automation/scripting/ScriptingConsent.h"

#include "platform/defaults/Defaults.h"

namespace halvern {
namespace {

// An allowance by path: the answer with the facts of the file allowed.
constexpr const char* allowedKey = "allowed";
constexpr const char* deviceKey = "device";
constexpr const char* inodeKey = "inode";
constexpr const char* changedKey = "changed";
// Added later: an allowance kept without it is asked about again, as it may name a snapshot's copy of the file.
constexpr const char* volumeKey = "volume";

defaults::Value allowance(const ProgramFile& file) {
    return defaults::Value(defaults::Dictionary{{allowedKey, defaults::Value(true)},
                                                {deviceKey, defaults::Value(file.device)},
                                                {inodeKey, defaults::Value(file.inode)},
                                                {changedKey, defaults::Value(file.changed)},
                                                {volumeKey, defaults::Value(file.volume)}});
}

std::optional<ProgramFile> allowedFile(const defaults::Dictionary& stored) {
    const auto allowed = stored.boolean(allowedKey);
    const auto device = stored.integer(deviceKey);
    const auto inode = stored.integer(inodeKey);
    const auto changed = stored.integer(changedKey);
    const auto* volume = stored.text(volumeKey);
    if (allowed != true || !device || !inode || !changed || volume == nullptr) {
        return std::nullopt;
    }
    return ProgramFile{*device, *inode, *changed, *volume};
}

} // namespace

std::optional<bool> ScriptingConsentStore::answer(const ScriptingCaller& caller) const {
    const auto answers = defaults->dictionary(key);
    const auto* stored = answers ? answers->object(caller.identity) : nullptr;
    if (stored == nullptr) {
        return std::nullopt;
    }
    if (const auto* answer = stored->boolean()) {
        // A program known by its path that was allowed before the file's facts were kept is asked again.
        return caller.file && *answer ? std::nullopt : std::optional<bool>(*answer);
    }
    const auto* dictionary = stored->dictionary();
    const auto file = dictionary ? allowedFile(*dictionary) : std::nullopt;
    if (file && caller.file && *file == *caller.file) {
        return true;
    }
    return std::nullopt;
}

bool ScriptingConsentStore::remember(const ScriptingCaller& caller, bool allowed) {
    auto value = allowed && caller.file ? allowance(*caller.file) : defaults::Value(allowed);
    return defaults->update(key, [&](const std::optional<defaults::Value>& current) -> std::optional<defaults::Value> {
        defaults::Dictionary answers;
        if (current && current->dictionary()) {
            answers = *current->dictionary();
        }
        answers.insert_or_assign(caller.identity, value);
        // Made in place: a temporary value here makes GCC 12 warn (wrongly, -Wmaybe-uninitialized) in Release.
        return std::optional<defaults::Value>(std::in_place, std::move(answers));
    });
}

} // namespace halvern
