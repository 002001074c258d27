#pragma once

#include "platform/dispatch/Queue.h"
#include "platform/launch/SystemdManager.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvern::launch {

// The polkit action whose approval lets this process put Halvern's units into service: granted, it implies
// systemd's own unit actions for the process while polkit keeps it (a few minutes), see
// com.tovesmark.halvern.policy.
inline constexpr const char* manageServicesAction = "com.tovesmark.halvern.manage-services";

// Whether the user is asked for the approval.
enum class Approval {
    // The user started this (a setup button): polkit's dialog asks unless the approval is held already.
    askUser,
    // Done on the app's own account (a launch-time check): only an approval polkit grants without asking.
    ifGranted,
};

struct UnitsOutcome {
    enum class Kind {
        done,
        needsApproval, // asked with Approval::ifGranted, and polkit wants the user to authenticate
        refused,       // the user or the policy refused the approval
        failed,        // systemd or polkit could not be reached, or systemd failed (the unit did not start)
    };
    Kind kind = Kind::done;
    std::string error;

    bool succeeded() const { return kind == Kind::done; }
};

// Halvern's systemd units, put into service and out of it with the administrator's approval. The operations
// run one after another on one queue, so a dialog that one caller brings up answers the callers behind it
// too (polkit keeps the approval). Completions run on that queue.
class ServiceUnits {
public:
    using Completion = std::function<void(UnitsOutcome)>;

    // The process's: every registration and activation goes through it.
    static ServiceUnits& shared();
    // One of a test's own.
    explicit ServiceUnits(std::string label) : queue(std::move(label)) {}

    // The unit's state now; the caller's thread waits for systemd.
    std::optional<UnitState> state(const std::string& unit, std::string& error) const;

    // Enables the unit files and starts `unit` once approved.
    void enableAndStart(std::vector<std::string> unitFiles, std::string unit, Approval approval, Completion done);
    // Stops the units (in the order given) and disables their files once approved.
    void stopAndDisable(std::vector<std::string> unitFiles, std::vector<std::string> units, Approval approval,
                        Completion done);

    // Asks for the approval alone.
    void requestApproval(Approval approval, Completion done);

    // Runs `then` on the queue once an approval is next granted to this process (for work that waits for the
    // user to approve elsewhere, such as an extension's activation during setup).
    void whenApproved(std::function<void()> then);

private:
    // Connects, asks for the approval, then runs `work` with systemd's manager: on the queue.
    void approvedWork(Approval approval, std::function<ManagerResult(SystemdManager&)> work, Completion done);

    dispatch::Queue queue;
    std::vector<std::function<void()>> waitingForApproval; // the queue's
};

} // namespace halvern::launch
