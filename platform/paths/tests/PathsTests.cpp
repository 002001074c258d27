#include "platform/paths/Paths.h"
#include "tests/support/TemporaryRoot.h"

#include <gtest/gtest.h>

namespace halvern::paths {
namespace {

using testing::ScopedEnvironment;

TEST(Paths, DefaultsAreTheSystemLocations) {
    ScopedEnvironment root("HALVERN_ROOT", std::nullopt);
    ScopedEnvironment home("HOME", "/home/tove");
    ScopedEnvironment xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(runtimeFolder(), "/run/halvern");
    EXPECT_EQ(applicationGroupContainer(), "/var/lib/halvern/group.com.tovesmark.halvern");
    EXPECT_EQ(filterConfigurationFile(), "/var/lib/halvern/filter-configuration.json");
    EXPECT_EQ(trustFolder(), "/etc/halvern/trust");
    EXPECT_EQ(launchDaemonFolder(), "/etc/halvern/launch-daemons");
    EXPECT_EQ(preferencesFolder(), "/home/tove/.config/halvern");
    const std::vector<std::filesystem::path> folders{"/Applications", "/System/Applications",
                                                     "/System/Library/CoreServices", "/home/tove/Applications"};
    EXPECT_EQ(applicationFolders(), folders);
}

TEST(Paths, RootPrefixesEveryLocationAndTheHomeFolder) {
    ScopedEnvironment root("HALVERN_ROOT", "/tmp/r");
    ScopedEnvironment xdg("XDG_CONFIG_HOME", "/home/tove/.config");
    EXPECT_EQ(runtimeFolder(), "/tmp/r/run/halvern");
    EXPECT_EQ(stateFolder(), "/tmp/r/var/lib/halvern");
    EXPECT_EQ(trustFolder(), "/tmp/r/etc/halvern/trust");
    EXPECT_EQ(homeFolder(), "/tmp/r/home");
    EXPECT_EQ(preferencesFolder(), "/tmp/r/home/.config/halvern");
    EXPECT_EQ(applicationFolders().back(), "/tmp/r/home/Applications");
    EXPECT_EQ(serviceSocket("group.com.tovesmark.halvern.trafficbridge"),
              "/tmp/r/run/halvern/group.com.tovesmark.halvern.trafficbridge");
}

TEST(Paths, EachLocationCanBeSetOnItsOwn) {
    ScopedEnvironment root("HALVERN_ROOT", "/tmp/r");
    ScopedEnvironment runtime("HALVERN_RUNTIME_DIR", "/tmp/sockets");
    ScopedEnvironment apps("HALVERN_APPLICATION_DIRS", "/a::/b");
    EXPECT_EQ(runtimeFolder(), "/tmp/sockets");
    EXPECT_EQ(stateFolder(), "/tmp/r/var/lib/halvern");
    const std::vector<std::filesystem::path> folders{"/a", "/b"};
    EXPECT_EQ(applicationFolders(), folders);
}

} // namespace
} // namespace halvern::paths
