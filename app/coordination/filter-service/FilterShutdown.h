#pragma once

#include "platform/defaults/Defaults.h"
#include "platform/launch/ElevatedProgram.h"
#include "platform/netfilter/FilterManager.h"

#include <functional>
#include <memory>
#include <string>

// The emergency exit, `Halvern --disable-network-filter`: the network filter turned off, traffic control stored
// as off and the shared block list emptied, and what the terminal is told of it.
namespace halvern {

// What the emergency exit came to.
struct FilterShutdownOutcome {
    enum class Kind {
        turnedOff,       // the configuration is off, traffic control stored as off, the shared block list emptied
        notSetUp,        // there was no configuration of Halvern's to turn off; nothing was changed
        turnedOffPartly, // the configuration is off, but not all that goes with it could be stored
        declined,        // the administrator's approval was not given; nothing was changed
        noAgent,         // no authentication agent could ask for the approval; nothing was changed
        failed,          // the filter could not be turned off (`reason`)
    };
    Kind kind = Kind::failed;
    // For `failed`: why, a sentence in the interface language.
    std::string reason;
    // What an administrator runs instead (for declined, noAgent and failed, on an installation), or nothing.
    std::string administratorCommand;
    // For the log, in English: what went wrong.
    std::string detail;

    // The command that asked for it succeeds: the filter is off, or there was none to turn off.
    bool succeeded() const { return kind == Kind::turnedOff || kind == Kind::notSetUp; }

    friend bool operator==(const FilterShutdownOutcome&, const FilterShutdownOutcome&) = default;
};

using FilterShutdownCompletion = std::function<void(FilterShutdownOutcome)>;

// What the terminal is told, in the interface language: what was done, or why not and what to run instead.
std::string terminalSentence(const FilterShutdownOutcome& outcome);

// The root program's run through pkexec, as an outcome; an administrator runs that program itself when nothing
// could ask for the approval, or stops the filter's unit when the program failed.
FilterShutdownOutcome outcomeOf(const launch::ElevatedRun& run, const launch::Elevation& elevation);

// An installation's emergency exit: the configuration is root's, and only its root program (`elevation`) turns
// it off, run through pkexec under its own polkit action, which asks for an administrator's approval each time.
// Nothing is changed unless it is given. `prompt` says whether pkexec may ask on the caller's terminal when no
// agent of the desktop can. The wait runs on a queue of its own; completes on the GUI thread.
void shutDownFilterWithApproval(launch::Elevation elevation, launch::TerminalPrompt prompt,
                                FilterShutdownCompletion done);

// A development build's emergency exit: the configuration is the developer's own, in the build's state folder,
// and the app turns it off itself (NetworkFilterService::disableForRecovery), with no approval. Completes on the
// GUI thread.
void shutDownOwnFilter(std::shared_ptr<netfilter::FilterManager> manager,
                       std::shared_ptr<defaults::Defaults> standardDefaults,
                       std::shared_ptr<defaults::Defaults> groupSuite, FilterShutdownCompletion done);

} // namespace halvern
