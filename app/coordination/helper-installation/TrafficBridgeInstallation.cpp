#include "app/coordination/helper-installation/TrafficBridgeInstallation.h"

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
    std::optional<std::filesystem::path> programFolder;
    std::function<void(const std::string&)> approvalPageOpener;
};

InstallationState& installation() {
    static auto* state = new InstallationState;
    return *state;
}

launch::DaemonService daemonService() {
    return launch::DaemonService(trafficBridgePropertyListName);
}

void openApprovalPage() {
    const auto command = trafficBridgeApprovalCommand();
    if (installation().approvalPageOpener) {
        installation().approvalPageOpener(command);
    } else {
        installationLog().log("Approve the Halvern traffic helper with: {}", command);
    }
}

// The timed steps run on the GUI thread after `seconds` on the queues' clock.
void onMainAfter(double seconds, std::function<void()> step) {
    dispatch::Queue::global(dispatch::Priority::utility).asyncAfter(seconds, [step = std::move(step)] {
        app::MainThread::post(step);
    });
}

void registerService(bool openSettingsOnFailure, int furtherAttempts) {
    const auto service = daemonService();
    const auto result = service.registerService(trafficBridgeLaunchDescription(trafficBridgeProgramFolder()));
    if (result) {
        defaults::Defaults::standard()->set(currentTrafficBridgeRevision, trafficBridgeInstalledRevisionKey);
        installationLog().log("Halvern traffic helper registration requested");
        return;
    }
    if (furtherAttempts > 0) {
        onMainAfter(trafficBridgeRegistrationRetryDelay, [openSettingsOnFailure, furtherAttempts] {
            registerService(openSettingsOnFailure, furtherAttempts - 1);
        });
        return;
    }
    installationLog().error("Halvern traffic helper registration needs approval: {}", result.errorDescription());
    if (openSettingsOnFailure) {
        openApprovalPage();
    }
}

void refreshRegistration(bool openSettingsOnFailure) {
    installationLog().log("Refreshing Halvern traffic helper for revision {}", currentTrafficBridgeRevision);
    const auto result = daemonService().unregister();
    if (!result) {
        installationLog().error("Halvern traffic helper could not be refreshed: {}", result.errorDescription());
        if (openSettingsOnFailure) {
            openApprovalPage();
        }
        return;
    }
    onMainAfter(trafficBridgeRefreshDelay, [openSettingsOnFailure] { registerService(openSettingsOnFailure, 1); });
}

} // namespace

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
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : program.parent_path();
}

void setTrafficBridgeProgramFolder(std::filesystem::path folder) {
    installation().programFolder = std::move(folder);
}

launch::ServiceStatus trafficBridgeServiceStatus() {
    return daemonService().status();
}

std::string trafficBridgeApprovalCommand() {
    const auto folder = paths::launchDaemonFolder();
    const std::string unit = "com.tovesmark.halvern.trafficbridge";
    return "sudo systemctl link " + (folder / (unit + ".service")).string() + " && sudo systemctl enable --now " +
           (folder / (unit + ".socket")).string();
}

void setTrafficBridgeApprovalPageOpener(std::function<void(const std::string& command)> opener) {
    installation().approvalPageOpener = std::move(opener);
}

void registerTrafficBridgeHelper(bool openSettingsOnFailure) {
    if (daemonService().status() == launch::ServiceStatus::enabled) {
        const auto stored = defaults::Defaults::standard()->integer(trafficBridgeInstalledRevisionKey).value_or(0);
        if (stored != currentTrafficBridgeRevision) {
            refreshRegistration(openSettingsOnFailure);
        }
        return;
    }
    registerService(openSettingsOnFailure, 0);
}

} // namespace halvern
