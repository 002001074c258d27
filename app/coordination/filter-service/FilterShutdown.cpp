/*
 * Turns the app's network filter off on request and words each result as one localized sentence
 * for a terminal. shutDownFilterWithApproval runs a program with elevation on its own dispatch
 * queue and logs any output. It turns the run into a FilterShutdownOutcome with outcomeOf, then
 * hands that to the completion on the main thread, where terminalSentence can word it.
 * shutDownOwnFilter instead loads the filter manager's preferences and passes the result, error
 * included, to NetworkFilterService::disableForRecovery on the GUI thread.
 */
#include "app/coordination/filter-service/FilterShutdown.h"

#include "app/coordination/filter-service/NetworkFilterService.h"
#include "app/localization/L10n.h"
#include "app/platform/main-thread/MainThread.h"
#include "foundation/ProductIdentifiers.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Logger.h"
#include "shared/recovery/FilterTurnedOff.h"

namespace halvern {
namespace {

// Built once on first use and shared by every later call.
const Logger& shutdownLog() {
    static const Logger logger("com.tovesmark.halvern", "filter-configuration");
    return logger;
}

// The filter's unit stopped takes its netfilter rules with it, whatever the configuration says.
std::string stopFilterCommand() {
    return "sudo systemctl stop " + std::string(identifiers::extension) + ".service";
}

// Adds the localized phrase, with the command as its {0} argument, only when there is a command;
// an empty command returns the sentence unchanged.
std::string withCommand(std::string sentence, const char* phrase, const std::string& command) {
    if (!command.empty()) {
        // Two appends: GCC 12 at -O3 takes `" " + text` for an overlapping copy (-Wrestrict).
        sentence += ' ';
        sentence += L10n::text(phrase, {command});
    }
    return sentence;
}

} // namespace

// Only declined, noAgent and failed outcomes can end with an administrator command; the other
// kinds are fixed sentences.
std::string terminalSentence(const FilterShutdownOutcome& outcome) {
    using Kind = FilterShutdownOutcome::Kind;
    switch (outcome.kind) {
    case Kind::turnedOff:
        return L10n::text("Halvern’s network filter is turned off: nothing is blocked or counted until you turn "
                          "traffic control on again in Halvern. Your rules and traffic history are kept.");
    case Kind::notSetUp:
        return L10n::text("Halvern’s network filter is not set up: there was nothing to turn off.");
    case Kind::turnedOffPartly:
        return L10n::text("Halvern’s network filter is turned off, but not all that goes with it could be stored; "
                          "the system log says what.");
    case Kind::declined:
        return withCommand(
            L10n::text("Halvern’s network filter was not turned off: the administrator’s approval was "
                       "not given. Nothing was changed."),
            "An administrator can turn it off with: {0}", outcome.administratorCommand);
    case Kind::noAgent:
        return withCommand(L10n::text("Halvern’s network filter was not turned off: no authentication agent is "
                                      "running to ask for an administrator’s approval. Nothing was changed."),
                           "An administrator can turn it off with: {0}", outcome.administratorCommand);
    case Kind::failed:
        return withCommand(L10n::text("Halvern’s network filter could not be turned off: {0}", {outcome.reason}),
                           "An administrator can stop the filter with: {0}", outcome.administratorCommand);
    }
    // Reached only for a kind outside the listed enumerators, which gives an empty sentence.
    return {};
}

// The returned fields are, in order: the kind, a further text (set only for failure), the
// administrator command and the reason. A partial turn-off keeps the run's last line as its
// reason.
FilterShutdownOutcome outcomeOf(const launch::ElevatedRun& run, const launch::Elevation& elevation) {
    using Kind = FilterShutdownOutcome::Kind;
    const auto said = run.lastLine();
    switch (run.kind) {
    case launch::ElevatedRun::Kind::ran:
        // A run that exits with any other status leaves both switches and ends as failed at the
        // bottom.
        switch (run.status) {
        case recovery::shutdownstatus::turnedOff:
            return {Kind::turnedOff, {}, {}, {}};
        case recovery::shutdownstatus::notSetUp:
            return {Kind::notSetUp, {}, {}, {}};
        case recovery::shutdownstatus::turnedOffPartly:
            return {Kind::turnedOffPartly, {}, {}, said};
        default:
            break;
        }
        break;
    case launch::ElevatedRun::Kind::refused:
        // Whoever declined (or whom the policy refused) may not be the administrator who can turn it off.
        return {Kind::declined,
                {},
                "sudo " + elevation.program.string(),
                run.unanswered ? "no one answered the request for an administrator's approval in time"
                               : "the administrator's approval was not given"};
    case launch::ElevatedRun::Kind::noAgent:
        // A non-empty last line is added in parentheses after the fixed reason; with none, the
        // fixed reason stands alone.
        return {Kind::noAgent, {}, "sudo " + elevation.program.string(),
                "no authentication agent could ask for an administrator's approval" +
                    (said.empty() ? std::string() : " (" + said + ")")};
    case launch::ElevatedRun::Kind::failed:
        break;
    }
    // Failed runs and unknown exit statuses both end here. The command offered stops the filter's
    // unit instead of rerunning the program, and the reason is the run's last line, or a fixed one
    // when it said nothing.
    return {Kind::failed, L10n::text("The system log says why."), stopFilterCommand(),
            said.empty() ? "the approval could not be asked for" : said};
}

void shutDownFilterWithApproval(launch::Elevation elevation, launch::TerminalPrompt prompt,
                                FilterShutdownCompletion done) {
    // The user may take minutes to answer; nothing else waits behind this queue.
    static const auto* queue = new dispatch::Queue("com.tovesmark.halvern.filter-shutdown");
    // elevation and done are moved into the task; prompt is copied.
    queue->async([elevation = std::move(elevation), prompt, done = std::move(done)] {
        const auto run = launch::runElevated(elevation, prompt);
        if (!run.output.empty()) {
            shutdownLog().log("{} {}: {}", elevation.elevator.filename().string(), elevation.program.string(),
                              run.output);
        }
        auto outcome = outcomeOf(run, elevation);
        // The completion always runs on the main thread, whatever thread the elevated run finished
        // on.
        app::MainThread::post([outcome = std::move(outcome), done] { done(outcome); });
    });
}

void shutDownOwnFilter(std::shared_ptr<netfilter::FilterManager> manager,
                       std::shared_ptr<defaults::Defaults> standardDefaults,
                       std::shared_ptr<defaults::Defaults> groupSuite, FilterShutdownCompletion done) {
    // The shared pointers are captured by both lambdas, so the manager and both defaults stay
    // alive until disableForRecovery receives them.
    manager->loadFromPreferences([manager, standardDefaults, groupSuite,
                                  done = std::move(done)](std::optional<netfilter::PreferencesError> error) mutable {
        // The load may complete on any thread; the recovery continues on the GUI thread.
        app::MainThread::post([manager, standardDefaults, groupSuite, error = std::move(error),
                               done = std::move(done)]() mutable {
            // The error comes first and the two defaults last, unlike this function's own
            // parameter order.
            NetworkFilterService::disableForRecovery(std::move(error), manager, std::move(done), standardDefaults,
                                                     groupSuite);
        });
    });
}

} // namespace halvern
