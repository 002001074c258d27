#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Every file-system location the programs use. In the development build (tests, demos) HALVERN_ROOT
// re-roots all of them, and each can also be set on its own through its variable:
//   HALVERN_RUNTIME_DIR, HALVERN_STATE_DIR, HALVERN_TRUST_DIR, HALVERN_LAUNCH_DAEMON_DIR,
//   HALVERN_APPLICATION_DIRS (colon-separated), HALVERN_PREFERENCES_DIR.
// An installed build (HALVERN_INSTALLED) takes every location from the installation: the fixed system
// folders, and the home folder the password database gives the process's user; no variable moves any.
// The locations are made once, at the first lookup, into an immutable Locations object that every
// lookup reads; a test gives the process other locations by installing its own (installLocations).
namespace halvern::paths {

inline constexpr const char* applicationGroupIdentifier = "group.com.tovesmark.halvern";

// Every location, as one environment gives them.
struct Locations {
    std::filesystem::path root; // the value of HALVERN_ROOT, or empty
    std::filesystem::path home;
    std::filesystem::path runtimeFolder;
    std::filesystem::path stateFolder;
    std::filesystem::path trustFolder;
    std::filesystem::path launchDaemonFolder;
    std::vector<std::filesystem::path> applicationFolders;
    std::filesystem::path preferencesFolder;
    // The machine whose installed applications, icons and services the app shows, and the home of its
    // user: this machine ("") and the user's own home, which HALVERN_ROOT does not move (it moves
    // Halvern's files, not the machine's applications); a test's temporary machine otherwise.
    std::filesystem::path machineRoot;
    std::filesystem::path machineHome;

    // An environment: the value of a variable, or nothing when it is unset.
    using Environment = std::function<std::optional<std::string>(const std::string& name)>;

    // The development build's locations: as the environment sets them.
    static Locations read(const Environment& environment);
    // An installed build's locations, for the user whose home folder is `home`: the system folders, the
    // launch-daemon folder being systemd's folder of units (/lib/systemd/system).
    static Locations installation(const std::filesystem::path& home);
    // The locations of this process: read() from its environment in the development build, installation()
    // for its user's home folder in an installed build.
    static Locations fromProcessEnvironment();

    // The variables that give a process exactly these locations (HALVERN_ROOT and every location's
    // own variable), for the environment of a child process.
    std::vector<std::pair<std::string, std::string>> variables() const;
};

// The locations every lookup below reads.
std::shared_ptr<const Locations> currentLocations();

// Makes `locations` the ones every later lookup reads and returns those it replaces. Safe while
// other threads look locations up: each lookup reads either the old or the new object, whole.
std::shared_ptr<const Locations> installLocations(std::shared_ptr<const Locations> locations);

// Prefix of every absolute default: the value of HALVERN_ROOT, or empty.
std::filesystem::path root();

// The home folder: $HOME, read as $HALVERN_ROOT/home under a set root (development build); the password
// database's (installed build).
std::filesystem::path homeFolder();

// Service sockets and the filter control socket (/run/halvern).
std::filesystem::path runtimeFolder();
// State folder (/var/lib/halvern).
std::filesystem::path stateFolder();
// The application-group container inside the state folder.
std::filesystem::path applicationGroupContainer();
// The app's standard defaults of each user that only root writes (<state folder>/defaults/<uid>/), beside
// the application-group container.
std::filesystem::path protectedDefaultsFolder();
// The saved content-filter configuration inside the state folder.
std::filesystem::path filterConfigurationFile();
// Code-signing anchors (/etc/halvern/trust).
std::filesystem::path trustFolder();
// The helper's launch description and systemd units (/etc/halvern/launch-daemons; an installed build:
// /lib/systemd/system).
std::filesystem::path launchDaemonFolder();
// Folders searched for application bundles, in order.
std::vector<std::filesystem::path> applicationFolders();
// Standard defaults of the app ($XDG_CONFIG_HOME/halvern, else <home>/.config/halvern).
std::filesystem::path preferencesFolder();

// The socket of a named service in the runtime folder.
std::filesystem::path serviceSocket(const std::string& serviceName);

} // namespace halvern::paths
