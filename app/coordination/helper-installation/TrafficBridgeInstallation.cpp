/*
 * Registers the root traffic helper with a service manager and feeds the approval page.
 * registerTrafficBridgeHelper and approveTrafficBridgeSetup call a lazily made
 * ServiceRegistration, and onMain moves each answer back to the GUI thread. The final failure is
 * stored in the process-wide InstallationState, from which trafficBridgeApproval builds what the
 * page shows. An enabled registration whose stored revision differs is unregistered, then
 * registered again after trafficBridgeRefreshDelay with one retry. Each success stores the current
 * revision in standard defaults. The setters replace the folder, registration and page opener in
 * that same state.
 */
#include "app/coordination/helper-installation/TrafficBridgeInstallation.h"

#include "app/localization/L10n.h"
#include "app/platform/main-thread/MainThread.h"
#include "platform/defaults/Defaults.h"
#include "platform/defaults/GroupDefaultsProtocol.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Logger.h"
#include "platform/paths/Paths.h"
#include "shared/bridge/TrafficBridgeContract.h"

#include <system_error>

namespace halvern {
namespace {

const Logger& installationLog() {
    static const Logger log("com.tovesmark.halvern", "traffic-bridge-installation");
    return log;
}

// GUI thread.
struct InstallationState {
    // Unset, the folder of the running executable is used.
    std::optional<std::filesystem::path> programFolder;
    // Null until registration() first runs, or after setTrafficBridgeRegistration(nullptr), which
    // makes the next call build the default again.
    std::shared_ptr<const launch::ServiceRegistration> registration;
    std::function<void(const TrafficBridgeApproval&)> approvalPageOpener;
    // What the last registration or approval left.
    launch::UnitsOutcome lastOutcome;
};

InstallationState& installation() {
    // Allocated once and never destroyed, so steps posted to the GUI thread still find it, even
    // during static destruction.
    static auto* state = new InstallationState;
    return *state;
}

const launch::ServiceRegistration& registration() {
    auto& state = installation();
    // Built on first use from the property list's name; later calls reuse it.
    if (!state.registration) {
        state.registration = launch::ServiceRegistration::make(trafficBridgePropertyListName);
    }
    return *state.registration;
}

// Only the setup button's path may ask the user; every other path uses ifGranted, so the service
// manager never shows a dialog.
launch::Approval approvalFor(bool openSettingsOnFailure) {
    return openSettingsOnFailure ? launch::Approval::askUser : launch::Approval::ifGranted;
}

// The service manager answers on its own thread; the registration goes on on the GUI thread.
launch::ServiceRegistration::Completion onMain(std::function<void(launch::UnitsOutcome)> step) {
    // The step is copied into each posted call, so the completion may be called more than once
    // without losing it.
    return [step = std::move(step)](launch::UnitsOutcome outcome) {
        app::MainThread::post([step, outcome = std::move(outcome)] { step(outcome); });
    };
}

// The shell's opener gets the whole approval. Without an opener, only a non-empty command is
// logged, and nothing happens for an empty one.
void openApprovalPage() {
    const auto approval = trafficBridgeApproval();
    if (installation().approvalPageOpener) {
        installation().approvalPageOpener(approval);
    } else if (!approval.command.empty()) {
        installationLog().log("Approve the Halvern traffic helper with: {}", approval.command);
    }
}

// The timed steps run on the GUI thread after `seconds` on the queues' clock.
void onMainAfter(double seconds, std::function<void()> step) {
    // The timer fires on a utility queue's thread, and the step is posted back, so a timed step
    // never runs on the queue's thread.
    dispatch::Queue::global(dispatch::Priority::utility).asyncAfter(seconds, [step = std::move(step)] {
        app::MainThread::post(step);
    });
}

// `furtherAttempts` counts the retries left. A refresh passes 1, so its first failure schedules a
// second attempt with 0 after trafficBridgeRegistrationRetryDelay, and that attempt's failure is
// final.
void registerService(bool openSettingsOnFailure, int furtherAttempts) {
    registration().registerService(
        trafficBridgeLaunchDescription(trafficBridgeProgramFolder()), approvalFor(openSettingsOnFailure),
        onMain([openSettingsOnFailure, furtherAttempts](const launch::UnitsOutcome& outcome) {
            if (outcome.succeeded()) {
                // Success clears the stored failure so the page shows none. It also stores the
                // current revision, which registerTrafficBridgeHelper compares against later.
                installation().lastOutcome = {};
                defaults::Defaults::standard()->set(currentTrafficBridgeRevision, trafficBridgeInstalledRevisionKey);
                installationLog().log("Halvern traffic helper registration requested");
                return;
            }
            // A failure that will be retried neither stores the outcome nor opens the page; only
            // the final failure does both.
            if (furtherAttempts > 0) {
                onMainAfter(trafficBridgeRegistrationRetryDelay, [openSettingsOnFailure, furtherAttempts] {
                    registerService(openSettingsOnFailure, furtherAttempts - 1);
                });
                return;
            }
            installation().lastOutcome = outcome;
            installationLog().error("Halvern traffic helper registration needs approval: {}", outcome.error);
            if (openSettingsOnFailure) {
                openApprovalPage();
            }
        }));
}

// Unregisters first. The registration comes back only if that succeeds, after
// trafficBridgeRefreshDelay and with one retry.
void refreshRegistration(bool openSettingsOnFailure) {
    installationLog().log("Refreshing Halvern traffic helper for revision {}", currentTrafficBridgeRevision);
    registration().unregister(
        approvalFor(openSettingsOnFailure), onMain([openSettingsOnFailure](const launch::UnitsOutcome& outcome) {
            if (!outcome.succeeded()) {
                installation().lastOutcome = outcome;
                installationLog().error("Halvern traffic helper could not be refreshed: {}", outcome.error);
                if (openSettingsOnFailure) {
                    openApprovalPage();
                }
                return;
            }
            onMainAfter(trafficBridgeRefreshDelay,
                        [openSettingsOnFailure] { registerService(openSettingsOnFailure, 1); });
        }));
}

} // namespace

// The order is ledger, rules, group defaults, standard defaults; a test compares the registered
// services in exactly this order.
launch::LaunchDescription trafficBridgeLaunchDescription(const std::filesystem::path& programFolder) {
    // Every service the helper hosts: an unprivileged client trusts the root helper only on the sockets
    // its launch description names.
    return launch::LaunchDescription{trafficBridgeLabel, programFolder / trafficBridgeExecutableName,
                                     {std::string(trafficbridge::ledgerServiceName), trafficbridge::rulesServiceName(),
                                      defaults::groupDefaultsServiceName, defaults::standardDefaultsServiceName}};
}

std::filesystem::path trafficBridgeProgramFolder() {
    if (installation().programFolder) {
        return *installation().programFolder;
    }
    // The error_code overload does not throw. On failure the folder is empty, so the launch
    // description's program is the bare executable name.
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : program.parent_path();
}

void setTrafficBridgeProgramFolder(std::filesystem::path folder) {
    installation().programFolder = std::move(folder);
}

void setTrafficBridgeRegistration(std::shared_ptr<const launch::ServiceRegistration> registration) {
    installation().registration = std::move(registration);
}

launch::ServiceStatus trafficBridgeServiceStatus() {
    return registration().status();
}

TrafficBridgeApproval trafficBridgeApproval() {
    const auto& last = installation().lastOutcome;
    using Kind = launch::UnitsOutcome::Kind;
    // The aggregate order is failure, missing, noApprovalDialog, approvesInApp, command. The
    // failure starts as the outcome's own error text.
    TrafficBridgeApproval approval{last.error, last.missing, last.kind == Kind::noApprovalDialog, false, {}};
    // Outcomes of the approval itself in the interface language; systemd's own words as they are. An approval
    // that is only still needed is no failure: the page's headline says that much.
    if (last.kind == Kind::refused) {
        approval.failure = L10n::text("The administrator’s approval was not given.");
    } else if (last.kind == Kind::needsApproval) {
        approval.failure.clear();
    }
    // For the installation's own units, the page's button does the approving and the command comes
    // from the registration; the development command is never built.
    if (registration().isInstallationsOwn()) {
        approval.approvesInApp = true;
        approval.command = registration().administratorCommand();
        return approval;
    }
#if !HALVERN_INSTALLED
    const auto folder = paths::launchDaemonFolder();
    const std::string unit = "com.tovesmark.halvern.trafficbridge";
    approval.command = "sudo systemctl link " + (folder / (unit + ".service")).string() +
                       " && sudo systemctl enable --now " + (folder / (unit + ".socket")).string();
#endif
    return approval;
}

std::string shortfallText(const launch::UnitShortfall& shortfall) {
    using Kind = launch::UnitShortfall::Kind;
    // Each shortfall kind has its own localized text. The return after the switch covers a value
    // outside the enumerators.
    switch (shortfall.kind) {
    case Kind::notInstalled:
        return L10n::text("{0}: not installed", {shortfall.unit});
    case Kind::masked:
        return L10n::text("{0}: masked by an administrator", {shortfall.unit});
    case Kind::notTheInstallations:
        return L10n::text("{0}: not Halvern's own unit ({1})", {shortfall.unit, shortfall.file});
    case Kind::notEnabled:
        return L10n::text("{0}: not enabled", {shortfall.unit});
    case Kind::notRunning:
        return L10n::text("{0}: not running", {shortfall.unit});
    case Kind::notEnabledOrRunning:
        return L10n::text("{0}: not enabled, not running", {shortfall.unit});
    }
    return shortfall.unit;
}

void setTrafficBridgeApprovalPageOpener(std::function<void(const TrafficBridgeApproval&)> opener) {
    installation().approvalPageOpener = std::move(opener);
}

void registerTrafficBridgeHelper(bool openSettingsOnFailure) {
    // Ready-made units have no revision to compare, so set-up runs every time, with no retry.
    if (registration().isInstallationsOwn()) {
        // The package's units come with the app, so there is no revision to refresh. Set-up reads what every unit
        // of the installation lacks, the extension's as well as the helper's, mends it with one approval at most
        // and leaves alone what runs.
        registerService(openSettingsOnFailure, 0);
        return;
    }
    // An unset stored revision reads as 0, so an enabled registration without one is refreshed.
    // For example, stored 19 differs from 20 and is refreshed, while stored 20 returns at once.
    if (registration().status() == launch::ServiceStatus::enabled) {
        const auto stored = defaults::Defaults::standard()->integer(trafficBridgeInstalledRevisionKey).value_or(0);
        if (stored == currentTrafficBridgeRevision) {
            return;
        }
        refreshRegistration(openSettingsOnFailure);
        return;
    }
    // Not enabled: a plain registration with no retry.
    registerService(openSettingsOnFailure, 0);
}

// Whatever the page was opened with, a failed approval stores the outcome and reopens the page.
// Success clears the stored failure and runs registration with openSettingsOnFailure true.
void approveTrafficBridgeSetup() {
    registration().approve(onMain([](const launch::UnitsOutcome& outcome) {
        if (!outcome.succeeded()) {
            installation().lastOutcome = outcome;
            installationLog().error("Halvern services were not approved: {}", outcome.error);
            // The page comes back with what is still missing.
            openApprovalPage();
            return;
        }
        installation().lastOutcome = {};
        registerTrafficBridgeHelper(true);
    }));
}

} // namespace halvern
