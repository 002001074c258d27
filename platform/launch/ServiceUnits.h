#pragma once

#include "platform/dispatch/Queue.h"
#include "platform/launch/ElevatedProgram.h"
#include "platform/launch/InstallationUnits.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvern::launch {

// Whether the user is asked for the approval.
enum class Approval {
    // The user started this (a setup button): polkit's dialog asks unless the policy allows it already.
    askUser,
    // Done on the app's own account (a launch-time check): only what polkit allows without asking.
    ifGranted,
};

struct UnitsOutcome {
    enum class Kind {
        done,
        needsApproval,    // asked with Approval::ifGranted, and polkit wants the user to authenticate
        refused,          // the user declined the approval, or the policy refuses it
        noApprovalDialog, // no polkit agent could show the dialog (nothing asked the user)
        failed,           // systemd or polkit could not be reached, or set-up failed (a unit did not start)
    };
    Kind kind = Kind::done;
    std::string error;
    // What the installation's units still lack afterwards, as systemd says; empty when done.
    std::vector<UnitShortfall> missing;

    bool succeeded() const { return kind == Kind::done; }
};

// The installation's systemd units (installationUnits), read through systemd's D-Bus API and put into
// service by the set-up program, which runs as root through pkexec: one approval for everything missing, and
// Halvern's own units only. Set-up reads the units' state first and runs nothing when nothing is missing;
// nothing here ever stops or disables a unit. Set-ups run one after another on one queue, so the callers
// behind one that the user approved find nothing missing. Completions run on that queue.
class ServiceUnits {
public:
    using Completion = std::function<void(UnitsOutcome)>;

    // How the set-up program is run as root: `elevator` (pkexec) starts `program`.
    using Elevation = launch::Elevation;

    // The process's: every registration and activation goes through it.
    static ServiceUnits& shared();
    // One of a test's own.
    ServiceUnits(std::string label, Elevation elevation) : elevation(std::move(elevation)), queue(std::move(label)) {}

    // The unit's state now; the caller's thread waits for systemd.
    std::optional<UnitState> state(const std::string& unit, std::string& error) const;

    // Makes sure every unit of the installation is its own, enabled and running. With Approval::askUser the set-up
    // program runs when something is missing, and polkit's dialog asks the user once for all of it; with
    // Approval::ifGranted it runs only when polkit allows it without asking, else the outcome is needsApproval.
    void setUp(Approval approval, Completion done);

    // Runs `then` on the queue after the next set-up that leaves nothing missing (for work that waits for the
    // user to approve elsewhere, such as the extension's activation during setup).
    void whenSetUp(std::function<void()> then);

    // What an administrator runs in a terminal when no dialog could be shown.
    std::string administratorCommand() const;

private:
    // Runs the set-up program through the elevator: what came of it.
    UnitsOutcome runSetUpProgram();

    const Elevation elevation;
    dispatch::Queue queue;
    std::vector<std::function<void()>> waitingForSetUp; // the queue's
};

} // namespace halvern::launch
