#pragma once

#include "platform/launch/ServiceRegistration.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The registration of the traffic bridge helper as a launch daemon: its launch description names the
// helper's executable and both of its services, and belongs to the current helper revision.
namespace halvern {

inline constexpr const char* trafficBridgePropertyListName = "com.tovesmark.halvern.trafficbridge.plist";
inline constexpr const char* trafficBridgeLabel = "com.tovesmark.halvern.trafficbridge";
inline constexpr const char* trafficBridgeExecutableName = "HalvernTrafficBridge";
inline constexpr std::int64_t currentTrafficBridgeRevision = 20;
inline constexpr const char* trafficBridgeInstalledRevisionKey = "halvern.trafficBridgeInstalledRevision";
inline constexpr double trafficBridgeRefreshDelay = 1.0;
inline constexpr double trafficBridgeRegistrationRetryDelay = 2.0;

// The helper's launch description: the executable in `programFolder` and the ledger and rules services.
launch::LaunchDescription trafficBridgeLaunchDescription(const std::filesystem::path& programFolder);

// Where the helper's executable is looked for: the folder of the running program unless set. GUI thread.
std::filesystem::path trafficBridgeProgramFolder();
void setTrafficBridgeProgramFolder(std::filesystem::path folder);

// The service manager the helper is registered with: the build's own (ServiceRegistration::make) unless set.
// GUI thread.
void setTrafficBridgeRegistration(std::shared_ptr<const launch::ServiceRegistration> registration);

// The helper's registration status as the system reports it now.
launch::ServiceStatus trafficBridgeServiceStatus();

// What the approval page is given. In the development build registering writes under the development root,
// and the page shows the command that approves the helper's units there. On an installed system the page asks
// for the administrator's approval again (approveTrafficBridgeSetup) and says what is missing; when no approval
// dialog could be shown it also gives the command an administrator runs instead.
struct TrafficBridgeApproval {
    std::string failure;                        // why the last set-up did not go through; empty when none failed
    std::vector<launch::UnitShortfall> missing; // what the installation's units lacked after it
    bool noApprovalDialog = false;              // no polkit agent was there to ask the user
    bool approvesInApp = false;                 // an installed system: the page's button asks for the approval
    std::string command;                        // the command that sets the services up, run as an administrator
};
TrafficBridgeApproval trafficBridgeApproval();

// A unit's shortfall in the interface language.
std::string shortfallText(const launch::UnitShortfall& shortfall);

// Shows the approval page. The shell sets it; until then the approval is logged. GUI thread.
void setTrafficBridgeApprovalPageOpener(std::function<void(const TrafficBridgeApproval&)> opener);

// Makes sure the helper is registered under the current revision: registers it when it is not, refreshes
// (unregisters, then registers again after trafficBridgeRefreshDelay, with one retry) a registration of
// another revision, and leaves a current one alone. A registration that is the installation's own (the package's
// systemd units) is never refreshed: it comes with the app, so its revision is the app's. `openSettingsOnFailure` is true when the user asked for
// it (the setup button): then the service manager may ask the user for approval, and a failure opens the
// approval page; otherwise nothing asks the user and a failure is only logged. GUI thread; its timed steps
// and the service manager's answers come back to it.
void registerTrafficBridgeHelper(bool openSettingsOnFailure);

// The approval page's button on an installed system: asks the user for the administrator's approval
// (polkit's dialog), which lets the extension's activation go on when it waits for it, then makes sure the
// helper is registered. GUI thread.
void approveTrafficBridgeSetup();

} // namespace halvern
