// The locations of an installed build, which no variable of the environment moves.
#include "platform/paths/Paths.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace halvern::paths {
namespace {

// Each location variable, plus HOME and XDG_CONFIG_HOME, is pointed at one throwaway folder, and
// fromProcessEnvironment must ignore every one of them.
TEST(InstalledPaths, ComeFromTheInstallationWhateverTheEnvironmentSays) {
    for (const auto* name : {"HALVERN_ROOT", "HALVERN_RUNTIME_DIR", "HALVERN_STATE_DIR", "HALVERN_TRUST_DIR",
                             "HALVERN_LAUNCH_DAEMON_DIR", "HALVERN_PREFERENCES_DIR", "XDG_CONFIG_HOME", "HOME"}) {
        ::setenv(name, "/tmp/attacker", 1);
    }
    ::setenv("HALVERN_APPLICATION_DIRS", "/tmp/attacker", 1);
    // The expected home comes from the password database entry of the effective user, not from
    // HOME, which was overwritten above; the test stops here if the user has no entry.
    const struct passwd* user = ::getpwuid(::geteuid());
    ASSERT_NE(user, nullptr);
    const std::filesystem::path home = user->pw_dir;

    const auto locations = Locations::fromProcessEnvironment();
    // An empty root means no location is prefixed.
    EXPECT_TRUE(locations.root.empty());
    EXPECT_EQ(locations.home, home);
    EXPECT_EQ(locations.runtimeFolder, "/run/halvern");
    EXPECT_EQ(locations.stateFolder, "/var/lib/halvern");
    EXPECT_EQ(locations.trustFolder, "/etc/halvern/trust");
    EXPECT_EQ(locations.launchDaemonFolder, "/lib/systemd/system");
    // Preferences sit under the database home, because XDG_CONFIG_HOME is ignored as well.
    EXPECT_EQ(locations.preferencesFolder, home / ".config/halvern");
    const std::vector<std::filesystem::path> folders{"/Applications", "/System/Applications",
                                                     "/System/Library/CoreServices", home / "Applications"};
    EXPECT_EQ(locations.applicationFolders, folders);
    // Every lookup reads the installation's locations.
    EXPECT_EQ(homeFolder(), home);
    EXPECT_EQ(preferencesFolder(), home / ".config/halvern");
    // The group container lies inside the state folder.
    EXPECT_EQ(applicationGroupContainer(), "/var/lib/halvern/group.com.tovesmark.halvern");
}

} // namespace
} // namespace halvern::paths
