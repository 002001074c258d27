/*
 * Reads the installation's units through systemd and, when some are missing and every shortfall
 * can be mended, runs the set-up program as root; the Approval decides whether polkit is asked
 * first. Each set-up runs as one block on the queue, so set-ups and the callbacks waiting for them
 * never overlap, and waiting callbacks run only after a set-up that succeeds. Each read opens its
 * own systemd connection. After the program has run, the units are read again, so the outcome
 * reflects what systemd reports and not only the program's exit status.
 */
#include "platform/launch/ServiceUnits.h"

#include "platform/launch/PolkitAuthority.h"

#include <utility>

namespace halvern::launch {
namespace {

// True when every shortfall can be mended, and so for an empty list too; setUp checks for
// emptiness first, so here it only decides whether running the program could help at all.
bool allMendable(const std::vector<UnitShortfall>& shortfalls) {
    for (const auto& shortfall : shortfalls) {
        if (!shortfall.isMendable()) {
            return false;
        }
    }
    return true;
}

// Joins the descriptions with "; ": shortfalls described "a" and "b" give "a; b", and no shortfall
// gives an empty string.
std::string describe(const std::vector<UnitShortfall>& shortfalls) {
    std::string text;
    for (const auto& shortfall : shortfalls) {
        text += (text.empty() ? "" : "; ") + shortfall.description();
    }
    return text;
}

} // namespace

// Made once, on the first call, as a function-local static, with its queue's label and an
// elevation that runs the set-up program through pkexec.
ServiceUnits& ServiceUnits::shared() {
    // Never destroyed: its queue's blocks may still run while the process exits.
    static auto* units = new ServiceUnits("com.tovesmark.halvern.service-manager", {"/usr/bin/pkexec", setUpProgram()});
    return *units;
}

// Opens a connection for this one read; error is filled by whichever step failed, connecting or
// reading.
std::optional<UnitState> ServiceUnits::state(const std::string& unit, std::string& error) const {
    const auto manager = SystemdManager::connect(error);
    return manager ? manager->unitState(unit, error) : std::nullopt;
}

// With the program at /opt/x/setup this gives "sudo /opt/x/setup".
std::string ServiceUnits::administratorCommand() const {
    return "sudo " + elevation.program.string();
}

void ServiceUnits::whenSetUp(std::function<void()> then) {
    // The push runs on the queue, so only the queue touches waitingForSetUp, and a callback added
    // while a set-up runs waits for a later set-up block.
    queue.async([this, then = std::move(then)]() mutable { waitingForSetUp.push_back(std::move(then)); });
}

void ServiceUnits::setUp(Approval approval, Completion done) {
    queue.async([this, approval, done = std::move(done)] {
        std::string error;
        const auto manager = SystemdManager::connect(error);
        const auto missing = manager ? shortfallsOf(*manager, installationUnits(), installationUnitFolder(), error)
                                     : std::nullopt;
        // No answer means systemd could not be reached or the units could not be read; error says
        // which.
        if (!missing) {
            done({UnitsOutcome::Kind::failed, error, {}});
            return;
        }
        UnitsOutcome outcome;
        if (missing->empty()) {
            outcome = {};
        } else if (!allMendable(*missing)) {
            outcome = {UnitsOutcome::Kind::failed, describe(*missing), *missing};
        } else if (approval == Approval::ifGranted) {
            // Run it only when polkit would let it through without asking anyone.
            const auto answer = checkAuthorization(manager->connection(), setUpAction, false, error);
            if (!answer) {
                outcome = {UnitsOutcome::Kind::failed, "cannot ask polkit for approval: " + error, *missing};
            } else if (*answer == Authorization::needsAuthentication) {
                outcome = {UnitsOutcome::Kind::needsApproval, "an administrator's approval is needed", *missing};
            } else if (*answer == Authorization::refused) {
                outcome = {UnitsOutcome::Kind::refused, "the administrator's approval was not given", *missing};
            } else {
                outcome = runSetUpProgram();
            }
        } else {
            outcome = runSetUpProgram();
        }
        if (outcome.succeeded()) {
            // Work that waited for the units goes on now that they run.
            for (auto& waiting : std::exchange(waitingForSetUp, {})) {
                waiting();
            }
        }
        done(std::move(outcome));
    });
}

UnitsOutcome ServiceUnits::runSetUpProgram() {
    // The app is no terminal's: polkit's agent in the desktop asks, or no one does.
    const auto run = runElevated(elevation, TerminalPrompt::never);
    UnitsOutcome outcome;
    switch (run.kind) {
    case ElevatedRun::Kind::ran:
        if (run.status != 0) {
            const auto why = run.lastLine();
            outcome = {UnitsOutcome::Kind::failed, why.empty() ? "set-up failed" : why, {}};
        }
        break;
    case ElevatedRun::Kind::refused:
        outcome = {UnitsOutcome::Kind::refused, "the administrator's approval was not given", {}};
        break;
    case ElevatedRun::Kind::noAgent:
        // rfind at position 0 tests for a prefix: output that begins "cannot run " is passed on as
        // it is, and any other output gets the generic text.
        outcome = {UnitsOutcome::Kind::noApprovalDialog,
                   run.output.rfind("cannot run ", 0) == 0 ? run.output : "no polkit authentication agent is running",
                   {}};
        break;
    case ElevatedRun::Kind::failed: {
        const auto why = run.lastLine();
        outcome = {UnitsOutcome::Kind::failed, why.empty() ? "set-up failed" : why, {}};
        break;
    }
    }
    // What is there now, as systemd says, whatever the program did or did not do.
    std::string error;
    const auto manager = SystemdManager::connect(error);
    const auto missing = manager ? shortfallsOf(*manager, installationUnits(), installationUnitFolder(), error)
                                 : std::nullopt;
    // When the second read fails, the outcome stays the one the program produced, with missing
    // left as the switch set it.
    if (missing) {
        outcome.missing = *missing;
        if (outcome.succeeded() && !missing->empty()) {
            outcome = {UnitsOutcome::Kind::failed, describe(*missing), *missing};
        }
    }
    return outcome;
}

} // namespace halvern::launch
