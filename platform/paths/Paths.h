#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Every file-system location the programs use. HALVERN_ROOT re-roots all of them (tests, demos);
// each can also be set on its own through its variable:
//   HALVERN_RUNTIME_DIR, HALVERN_STATE_DIR, HALVERN_TRUST_DIR, HALVERN_LAUNCH_DAEMON_DIR,
//   HALVERN_APPLICATION_DIRS (colon-separated), HALVERN_PREFERENCES_DIR.
// The environment is read on every call, so a test may change it between calls.
namespace halvern::paths {

inline constexpr const char* applicationGroupIdentifier = "group.com.tovesmark.halvern";

// Prefix of every absolute default: the value of HALVERN_ROOT, or empty.
std::filesystem::path root();

// $HOME, read as $HALVERN_ROOT/home under a set root.
std::filesystem::path homeFolder();

// Service sockets and the filter control socket (/run/halvern).
std::filesystem::path runtimeFolder();
// State folder (/var/lib/halvern).
std::filesystem::path stateFolder();
// The application-group container inside the state folder.
std::filesystem::path applicationGroupContainer();
// The saved content-filter configuration inside the state folder.
std::filesystem::path filterConfigurationFile();
// Code-signing anchors (/etc/halvern/trust).
std::filesystem::path trustFolder();
// The helper's launch description and systemd units (/etc/halvern/launch-daemons).
std::filesystem::path launchDaemonFolder();
// Folders searched for application bundles, in order.
std::vector<std::filesystem::path> applicationFolders();
// Standard defaults of the app ($XDG_CONFIG_HOME/halvern, else $HOME/.config/halvern).
std::filesystem::path preferencesFolder();

// The socket of a named service in the runtime folder.
std::filesystem::path serviceSocket(const std::string& serviceName);

} // namespace halvern::paths
