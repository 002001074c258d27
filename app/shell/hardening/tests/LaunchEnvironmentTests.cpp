/*
 * Checks the pure functions that decide what the app keeps of what it is started with:
 * launchEnvironment, which takes the given variables, a build kind and the user's session;
 * loaderVariables, which names the loader variables to refuse; and launchArguments, which filters
 * the command line. Rules that hold for every build are run for both kinds. Variables are looked
 * up one by one with contains and at; at throws when a variable is absent, and gtest reports that
 * as a failure of the test, so a missing variable fails rather than compares.
 */
#include "app/shell/hardening/LaunchEnvironment.h"

#include <gtest/gtest.h>

namespace halvern::app {
namespace {

// What a hostile starter gives the app, beside what a desktop session gives every program.
const EnvironmentVariables hostile = {
    {"DISPLAY", ":0"},
    {"LANG", "ru_RU.UTF-8"},
    {"LC_TIME", "de_DE.UTF-8"},
    {"HOME", "/home/someone"},
    {"XDG_CURRENT_DESKTOP", "GNOME"},
    {"QT_SCALE_FACTOR", "2"},
    {"QT_PLUGIN_PATH", "/tmp/attacker"},
    {"QT_QPA_PLATFORM_PLUGIN_PATH", "/tmp/attacker"},
    {"QT_QPA_PLATFORMTHEME", "gtk3"},
    {"QT_STYLE_OVERRIDE", "attacker"},
    {"GTK_MODULES", "attacker"},
    {"GIO_EXTRA_MODULES", "/tmp/attacker"},
    {"OPENSSL_CONF", "/tmp/attacker/openssl.cnf"},
    {"HALVERN_ROOT", "/tmp/attacker/root"},
    {"XDG_CONFIG_HOME", "/tmp/attacker/config"},
    {"XDG_RUNTIME_DIR", "/tmp/attacker/run"},
    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/attacker/bus"},
    {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/tmp/attacker/system-bus"},
    {"TZ", "Pacific/Kiritimati"},
    {"PATH", "/tmp/attacker/bin:/usr/bin"},
    {"QT_ENABLE_REGEXP_JIT", "1"},
};

// The session an installed build takes its locations from: the expectations below show HOME taken
// from the second field, XDG_RUNTIME_DIR from the third, and the session bus named as unix:path=
// that folder plus /bus.
const UserSession session{1000, "/home/user", "/run/user/1000"};

// Plugin, theme, style and module paths go in both kinds, while the display, language, locale and
// scale pass unchanged, so only variables that make Qt, GTK, GIO or OpenSSL load something are
// removed.
TEST(LaunchEnvironment, NoBuildLoadsCodeTheEnvironmentNames) {
    for (const auto kind : {BuildKind::development, BuildKind::installed}) {
        const auto kept = launchEnvironment(hostile, kind, session);
        for (const auto* name : {"QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "QT_QPA_PLATFORMTHEME",
                                 "QT_STYLE_OVERRIDE", "GTK_MODULES", "GIO_EXTRA_MODULES", "OPENSSL_CONF"}) {
            EXPECT_FALSE(kept.contains(name)) << name;
        }
        EXPECT_EQ(kept.at("DISPLAY"), ":0");
        EXPECT_EQ(kept.at("LANG"), "ru_RU.UTF-8");
        EXPECT_EQ(kept.at("LC_TIME"), "de_DE.UTF-8");
        EXPECT_EQ(kept.at("QT_SCALE_FACTOR"), "2");
    }
}

// The helper refuses an app with executable memory no file backs: no build lets Qt's regular expressions
// compile to such memory, whatever the starter asked for (or when it asked nothing).
TEST(LaunchEnvironment, NoBuildGeneratesCodeAtRunTime) {
    for (const auto kind : {BuildKind::development, BuildKind::installed}) {
        // The empty environment proves the value is set by launchEnvironment and not only
        // overwritten when the caller gave one.
        for (const auto& given : {hostile, EnvironmentVariables{}}) {
            EXPECT_EQ(launchEnvironment(given, kind, session).at("QT_ENABLE_REGEXP_JIT"), "0");
        }
    }
}

// In a development build every location, bus, TZ and PATH passes unchanged; an installed build
// replaces HOME, PATH, the runtime folder and the session bus with values built from the session,
// and drops the rest outright.
TEST(LaunchEnvironment, TheDevelopmentBuildHonoursLocationsAndBusesAndAnInstalledBuildTakesItsOwn) {
    const auto development = launchEnvironment(hostile, BuildKind::development, session);
    for (const auto* name : {"HOME", "HALVERN_ROOT", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                             "DBUS_SYSTEM_BUS_ADDRESS", "TZ", "PATH"}) {
        EXPECT_EQ(development.at(name), hostile.at(name)) << name;
    }

    const auto installed = launchEnvironment(hostile, BuildKind::installed, session);
    EXPECT_EQ(installed.at("HOME"), "/home/user");
    EXPECT_EQ(installed.at("PATH"), "/usr/local/bin:/usr/bin:/bin");
    EXPECT_EQ(installed.at("XDG_RUNTIME_DIR"), "/run/user/1000");
    EXPECT_EQ(installed.at("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/run/user/1000/bus");
    for (const auto* name : {"HALVERN_ROOT", "XDG_CONFIG_HOME", "DBUS_SYSTEM_BUS_ADDRESS", "TZ"}) {
        EXPECT_FALSE(installed.contains(name)) << name;
    }
    // Without a runtime folder of the system's making there is no session bus to name.
    const auto bare = launchEnvironment(hostile, BuildKind::installed, UserSession{1000, "/home/user", {}});
    // The runtime folder goes too even though the given variables name one, so the starter's value
    // is never used in its place.
    EXPECT_FALSE(bare.contains("XDG_RUNTIME_DIR"));
    EXPECT_FALSE(bare.contains("DBUS_SESSION_BUS_ADDRESS"));
}

// Only a bare platform name from the four is kept; vnc with or without options, a kept name
// followed by a colon and more, and the empty string are all dropped, in both builds.
TEST(LaunchEnvironment, OnlyWindowPlatformsThatShowNothingElsewhereAreTaken) {
    const struct {
        const char* platform;
        bool taken;
    } cases[] = {{"xcb", true},  {"wayland", true}, {"offscreen", true}, {"minimal", true},
                 {"vnc", false}, {"vnc:port=5900", false}, {"xcb:attacker", false}, {"", false}};
    for (const auto kind : {BuildKind::development, BuildKind::installed}) {
        for (const auto& test : cases) {
            const auto kept = launchEnvironment({{"QT_QPA_PLATFORM", test.platform}}, kind, session);
            EXPECT_EQ(kept.contains("QT_QPA_PLATFORM"), test.taken) << test.platform;
        }
    }
}

// An empty value does not count (LD_AUDIT with "" is not named, with a value it is), and
// LD_BIND_NOW is never named. The vectors compare in order, so LD_LIBRARY_PATH before LD_AUDIT is
// part of what is checked.
TEST(LaunchEnvironment, TheLoadersVariablesAreNamedSoThatTheAppRefusesThem) {
    EXPECT_EQ(loaderVariables(hostile), std::vector<std::string>{});
    EXPECT_EQ(loaderVariables({{"LD_PRELOAD", "/tmp/attacker/inject.so"}, {"LD_BIND_NOW", "1"}, {"LD_AUDIT", ""}}),
              std::vector<std::string>{"LD_PRELOAD"});
    EXPECT_EQ(loaderVariables({{"LD_LIBRARY_PATH", "/tmp/attacker"}, {"LD_AUDIT", "x.so"}}),
              (std::vector<std::string>{"LD_LIBRARY_PATH", "LD_AUDIT"}));
}

// Qt's own options are dropped with their values, whether the value is separate or joined by '=';
// the program name and the app's options stay. --confirm-uninstalled-app keeps the value after it,
// but when nothing or a Qt option follows, the option itself goes too. An empty list stays empty.
TEST(LaunchEnvironment, QtSeesOnlyTheAppsOwnOptions) {
    const struct {
        std::vector<std::string> given;
        std::vector<std::string> kept;
    } cases[] = {
        {{"Halvern"}, {"Halvern"}},
        {{"Halvern", "-platformpluginpath", "/tmp/attacker", "-style", "attacker", "--disable-network-filter"},
         {"Halvern", "--disable-network-filter"}},
        {{"Halvern", "-stylesheet=/tmp/attacker.qss", "--confirm-uninstalled-app", "com.example.gone"},
         {"Halvern", "--confirm-uninstalled-app", "com.example.gone"}},
        {{"Halvern", "--confirm-uninstalled-app", "-platformpluginpath", "/tmp/attacker"}, {"Halvern"}},
        {{"Halvern", "--confirm-uninstalled-app"}, {"Halvern"}},
        {{}, {}},
    };
    for (const auto& test : cases) {
        // The message shows the first argument after the program name, so a failing case can be
        // told from the others.
        EXPECT_EQ(launchArguments(test.given), test.kept) << (test.given.size() > 1 ? test.given[1] : "");
    }
}

} // namespace
} // namespace halvern::app
