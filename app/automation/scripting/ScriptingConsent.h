#pragma once

#include "app/automation/scripting/ScriptingCaller.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace halvern {
namespace defaults {
class Defaults;
}

// The user's answers to "… wants to control Halvern", one per caller identity, kept in the app's
// standard defaults so that each caller is asked once. A program known by its signature is allowed as long as
// its signature says it is; one known by its path, only while the file at that path is the one the user allowed
// (see ProgramFile): a program replaced or rewritten there since is asked about again. A refusal holds for the
// path whatever file lies there. GUI thread.
class ScriptingConsentStore {
public:
    static constexpr const char* key = "halvern.scripting.consent";

    explicit ScriptingConsentStore(std::shared_ptr<defaults::Defaults> defaults) : defaults(std::move(defaults)) {}

    // True: allowed; false: refused; nothing: to be asked (never answered, or allowed as another file). An
    // allowance by path stored without the file's facts, or without its volume (kept before it was), is asked
    // about again.
    std::optional<bool> answer(const ScriptingCaller& caller) const;
    // False when it could not be stored (the caller is then asked again next time).
    bool remember(const ScriptingCaller& caller, bool allowed);

private:
    std::shared_ptr<defaults::Defaults> defaults;
};

// What the user is asked about a caller.
struct ScriptingQuestion {
    enum class Scope {
        // Whether the program may control Halvern: the answer is remembered for it.
        program,
        // Whether the one command named may run: a shell's or an interpreter's command (any program could have
        // given it), or a desktop action of a program the user has not allowed. Nothing is remembered.
        oneCommand,
    };

    // The program that asks; nothing when Halvern cannot tell (a desktop action started through a reaper).
    std::optional<ScriptingCaller> caller;
    Scope scope = Scope::program;
    // One command: what it asks Halvern to do, as a catalogue phrase ("turn traffic control off").
    std::string command;
    // One command: whether it is one of the desktop actions.
    bool desktopAction = false;

    friend bool operator==(const ScriptingQuestion&, const ScriptingQuestion&) = default;
};

// Asks the user whether a caller may control Halvern. GUI thread.
class ScriptingConsentAsker {
public:
    virtual ~ScriptingConsentAsker() = default;
    // `answer` runs exactly once, on the GUI thread: true for Allow (or Allow Once), false for Don't Allow,
    // nothing when the question went unanswered.
    virtual void ask(const ScriptingQuestion& question, std::function<void(std::optional<bool>)> answer) = 0;
};

} // namespace halvern
