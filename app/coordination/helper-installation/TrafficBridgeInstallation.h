#pragma once

#include "platform/launch/DaemonService.h"

#include <filesystem>
#include <cstdint>
#include <functional>
#include <string>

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

// The helper's registration status as the system reports it now.
launch::ServiceStatus trafficBridgeServiceStatus();

// The command that approves the helper's registration (registering needs root here).
std::string trafficBridgeApprovalCommand();

// Shows the approval page: gets the approval command. The shell sets it; until then the command is
// logged. GUI thread.
void setTrafficBridgeApprovalPageOpener(std::function<void(const std::string& command)> opener);

// Makes sure the helper is registered under the current revision: registers it when it is not, refreshes
// (unregisters, then registers again after trafficBridgeRefreshDelay, with one retry) a registration of
// another revision, and leaves a current one alone. On a failure it logs and, when asked, opens the
// approval page. GUI thread; its timed steps come back to it.
void registerTrafficBridgeHelper(bool openSettingsOnFailure);

} // namespace halvern
