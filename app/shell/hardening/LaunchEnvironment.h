#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

// What the app takes of the environment and the arguments it is started with. Whoever starts it chooses
// both, and a program of the user may be hostile: nothing it passes may make the app load code of its
// choosing, or (in an installed build) decide which stored decisions the app publishes.
namespace halvern::app {

using EnvironmentVariables = std::map<std::string, std::string>;

// Which kind of build reads the environment: the development build (tests, scripts/run) honours the
// locations and buses it names; an installed build takes them from the installation.
enum class BuildKind { development, installed };

// The installation's own answers for the user the app runs as (installed build only).
struct UserSession {
    uid_t user = 0;
    std::filesystem::path home;       // from the password database
    std::filesystem::path runtimeFolder; // /run/user/<uid>; empty when the system made none
};

// Variables the dynamic loader has already acted on when the app's code first runs (LD_PRELOAD and the
// like): the app cannot undo what they loaded, so it refuses to start with any of them set. Their names.
std::vector<std::string> loaderVariables(const EnvironmentVariables& environment);

// The environment the app and Qt run with. Both kinds drop what makes Qt and the libraries below it load code
// from a place the variable names (plugin paths, theme, style and input-method plugins, GTK and GIO modules,
// graphics drivers, OpenSSL configuration) and a window platform other than xcb, wayland, offscreen and
// minimal. An installed build keeps only the display, the locale, the desktop's name and Qt's scaling, and
// sets the home folder, the search path, the user's runtime folder and its session bus from `session`: no
// HALVERN_* or XDG_* location, no other system bus (which names the Wi-Fi network automation chooses profiles
// by), no time zone (which decides when schedules apply). Both set what keeps the libraries from generating
// code at run time (Qt's regular expressions interpret their patterns instead of compiling them), whatever
// was given.
EnvironmentVariables launchEnvironment(const EnvironmentVariables& given, BuildKind kind,
                                       const UserSession& session);

// The arguments Qt is given: the program's name, then only the app's own options. Qt reads options of its own
// from the command line (-platformpluginpath, -plugin, -style, -stylesheet…); none of them reaches it.
std::vector<std::string> launchArguments(const std::vector<std::string>& given);

} // namespace halvern::app
