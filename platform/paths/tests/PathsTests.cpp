/*
 * Checks how a set of locations is built from a map of variables and how the free lookup functions
 * answer from the set that is installed. Most tests build a set with locationsFrom and install it
 * with ScopedLocations before looking anything up. The cases are the defaults, a root prefix,
 * overrides of single folders, a round trip through variables(), and lookups on other threads
 * while sets are swapped. The last test installs sets with installLocations itself and puts back
 * the set it found.
 */
#include "platform/paths/Paths.h"
#include "tests/support/TemporaryRoot.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace halvern::paths {
namespace {

using testing::locationsFrom;
using testing::ScopedLocations;

// With only HOME given, every system folder takes its default, and the home-relative ones
// (preferences, the last application folder) are built from HOME.
TEST(Paths, DefaultsAreTheSystemLocations) {
    ScopedLocations locations(locationsFrom({{"HOME", "/home/tove"}}));
    EXPECT_EQ(runtimeFolder(), "/run/halvern");
    EXPECT_EQ(applicationGroupContainer(), "/var/lib/halvern/group.com.tovesmark.halvern");
    EXPECT_EQ(filterConfigurationFile(), "/var/lib/halvern/filter-configuration.json");
    EXPECT_EQ(protectedDefaultsFolder(), "/var/lib/halvern/defaults");
    EXPECT_EQ(trustFolder(), "/etc/halvern/trust");
    EXPECT_EQ(launchDaemonFolder(), "/etc/halvern/launch-daemons");
    EXPECT_EQ(preferencesFolder(), "/home/tove/.config/halvern");
    const std::vector<std::filesystem::path> folders{
        "/Applications", "/System/Applications", "/System/Library/CoreServices", "/home/tove/Applications"};
    EXPECT_EQ(applicationFolders(), folders);
    // XDG_CONFIG_HOME replaces HOME/.config, so "/xdg" gives "/xdg/halvern". This check reads the
    // field directly and installs nothing.
    EXPECT_EQ(locationsFrom({{"HOME", "/home/tove"}, {"XDG_CONFIG_HOME", "/xdg"}}).preferencesFolder,
              "/xdg/halvern");
}

// HOME is absent, so the home folder comes from the root: "/tmp/r" gives "/tmp/r/home". The given
// XDG_CONFIG_HOME does not appear in the result; preferences fall under the root's home.
TEST(Paths, RootPrefixesEveryLocationAndTheHomeFolder) {
    ScopedLocations locations(
        locationsFrom({{"HALVERN_ROOT", "/tmp/r"}, {"XDG_CONFIG_HOME", "/home/tove/.config"}}));
    EXPECT_EQ(runtimeFolder(), "/tmp/r/run/halvern");
    EXPECT_EQ(stateFolder(), "/tmp/r/var/lib/halvern");
    EXPECT_EQ(trustFolder(), "/tmp/r/etc/halvern/trust");
    EXPECT_EQ(homeFolder(), "/tmp/r/home");
    EXPECT_EQ(preferencesFolder(), "/tmp/r/home/.config/halvern");
    EXPECT_EQ(applicationFolders().back(), "/tmp/r/home/Applications");
    // A service's socket is the runtime folder joined with the service name.
    EXPECT_EQ(serviceSocket("group.com.tovesmark.halvern.trafficbridge"),
              "/tmp/r/run/halvern/group.com.tovesmark.halvern.trafficbridge");
}

// A folder variable takes precedence over the root: the runtime folder becomes "/tmp/sockets",
// while the state folder is still built from "/tmp/r".
TEST(Paths, EachLocationCanBeSetOnItsOwn) {
    ScopedLocations locations(locationsFrom({{"HALVERN_ROOT", "/tmp/r"},
                                             {"HALVERN_RUNTIME_DIR", "/tmp/sockets"},
                                             {"HALVERN_APPLICATION_DIRS", "/a::/b"}}));
    EXPECT_EQ(runtimeFolder(), "/tmp/sockets");
    EXPECT_EQ(stateFolder(), "/tmp/r/var/lib/halvern");
    const std::vector<std::filesystem::path> folders{"/a", "/b"};
    // "/a::/b" is split on colons and the empty piece is dropped, which leaves two folders. The
    // list replaces the defaults rather than adding to them.
    EXPECT_EQ(applicationFolders(), folders);
}

// Exporting a set as variables and reading them back must give the same fields, so a set can be
// passed on through an environment. The home field itself is not compared.
TEST(Paths, TheVariablesOfLocationsGiveAChildTheSameLocations) {
    // The third case includes an application list made only of a separator, so the round trip must
    // also keep whatever list that yields.
    for (const auto& variables : std::vector<std::map<std::string, std::string>>{
             {{"HALVERN_ROOT", "/tmp/r"}},
             {{"HOME", "/home/tove"}, {"HALVERN_STATE_DIR", "/state"}},
             {{"HALVERN_ROOT", "/tmp/r"},
              {"HALVERN_APPLICATION_DIRS", ":"},
              {"HALVERN_PREFERENCES_DIR", "/p"}},
         }) {
        const auto locations = locationsFrom(variables);
        const auto exported = locations.variables();
        const auto again = locationsFrom({exported.begin(), exported.end()});
        EXPECT_EQ(again.root, locations.root);
        EXPECT_EQ(again.runtimeFolder, locations.runtimeFolder);
        EXPECT_EQ(again.stateFolder, locations.stateFolder);
        EXPECT_EQ(again.trustFolder, locations.trustFolder);
        EXPECT_EQ(again.launchDaemonFolder, locations.launchDaemonFolder);
        EXPECT_EQ(again.applicationFolders, locations.applicationFolders);
        EXPECT_EQ(again.preferencesFolder, locations.preferencesFolder);
    }
}

// Library threads look locations up while a test installs its own: each lookup reads one whole set
// of locations, old or new (the ThreadSanitizer build checks that no access races).
TEST(Paths, LookupsOnOtherThreadsWhileLocationsAreInstalledSeeOneWholeSet) {
    // The two sets differ only in their root, so a reader can tell which one it saw.
    const auto first = std::make_shared<const Locations>(locationsFrom({{"HALVERN_ROOT", "/first"}}));
    const auto second = std::make_shared<const Locations>(locationsFrom({{"HALVERN_ROOT", "/second"}}));
    // installLocations returns the set it replaced; that set is put back at the end.
    const auto before = installLocations(first);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // A snapshot must hold together: its runtime folder, two levels up, is its own
                // root ("/first/run/halvern" gives "/first"). The separate socket lookup may see
                // either set, but it must be a whole path of one of them.
                const auto locations = currentLocations();
                const auto socket = serviceSocket("service");
                if (locations->runtimeFolder.parent_path().parent_path() != locations->root ||
                    (socket != "/first/run/halvern/service" && socket != "/second/run/halvern/service")) {
                    ++torn;
                }
            }
        });
    }
    // Installs alternate between the two sets 2000 times; the last one (i = 1999, odd) installs
    // first.
    for (int i = 0; i < 2000; ++i) {
        installLocations(i % 2 == 0 ? second : first);
    }
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }
    // This runs only after every reader has joined, so no reader overlaps the restore.
    installLocations(before);
    EXPECT_EQ(torn.load(), 0);
}

} // namespace
} // namespace halvern::paths
