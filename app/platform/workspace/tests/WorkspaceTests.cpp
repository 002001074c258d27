/*
 * Checks bundle detection from executable paths, mount-table parsing, and the signals rescan
 * emits. The signals are tested first against a fake proc folder and mounts file, then against the
 * machine's own /proc with a spawned bundle executable.
 */
#include "app/platform/workspace/ProcWorkspace.h"
#include "tests/support/Signing.h"
#include "tests/support/Spawn.h"
#include "tests/support/TemporaryRoot.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <fstream>
#include <signal.h>
#include <sys/wait.h>

namespace halvern::app {
namespace {

namespace fs = std::filesystem;
using namespace halvern::testing;

// A /proc of our own: one folder per process with its exe link.
class FakeProc {
public:
    explicit FakeProc(fs::path folder) : folder(std::move(folder)) { fs::create_directories(this->folder); }
    // Only the link text is read by the scan, so the target need not exist; appending " (deleted)"
    // imitates a replaced executable.
    void start(pid_t pid, const fs::path& executable) {
        fs::create_directories(folder / std::to_string(pid));
        fs::create_symlink(executable, folder / std::to_string(pid) / "exe");
    }
    // Removing the folder stands for the process ending.
    void stop(pid_t pid) { fs::remove_all(folder / std::to_string(pid)); }

    const fs::path folder;
};

void writeMounts(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

TEST(Workspace, ApplicationBundleOfAnExecutable) {
    struct Case {
        const char* executable;
        std::optional<fs::path> bundle;
    };
    // The extension is accepted in any case. An executable below a subfolder of MacOS, in
    // Resources, or in a folder without .app gives no bundle.
    const Case cases[] = {
        {"/Applications/Tool.app/Contents/MacOS/Tool", fs::path("/Applications/Tool.app")},
        {"/opt/Loud.APP/Contents/MacOS/helper", fs::path("/opt/Loud.APP")},
        {"/Applications/Tool.app/Contents/MacOS/sub/Tool", std::nullopt},
        {"/Applications/Tool.app/Contents/Resources/Tool", std::nullopt},
        {"/Applications/Tool/Contents/MacOS/Tool", std::nullopt},
        {"/usr/bin/sleep", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(applicationBundleOfExecutable(c.executable), c.bundle) << c.executable;
    }
}

TEST(Workspace, MountPointsWithEscapes) {
    // The line with no blank is skipped, and \040 and \134 decode to a blank and a backslash.
    const auto points = parseMountPoints("proc /proc proc rw 0 0\n"
                                         "/dev/sdb1 /media/ann/My\\040Disk vfat rw 0 0\n"
                                         "broken\n"
                                         "/dev/sdc1 /media/ann/odd\\134name ext4 rw 0 0");
    EXPECT_EQ(points, (std::vector<fs::path>{"/proc", "/media/ann/My Disk", "/media/ann/odd\\name"}));
}

TEST(Workspace, ScansSignalOnlyLaunchesExitsAndMountChanges) {
    TemporaryRoot root;
    TestSigning signing(root);
    const auto tool = signing.makeBundle(root.path() / "Applications",
                                         {.name = "Tool", .bundleIdentifier = "com.example.tool", .executableName = "Tool", .otherTexts = {}, .privilegedExecutables = {}},
                                         std::nullopt);
    FakeProc proc(root.path() / "proc");
    // Process 11 lies in no bundle and is ignored. Process 12 shows the same executable with the
    // deleted suffix and still counts: two applications, two launches.
    proc.start(10, tool / "Contents/MacOS/Tool");
    proc.start(11, "/usr/bin/bash");
    proc.start(12, (tool / "Contents/MacOS/Tool").string() + " (deleted)");
    const auto mounts = root.path() / "mounts";
    writeMounts(mounts, "/dev/sda1 / ext4 rw 0 0\n");

    // Volume folders are given, so the user's defaults are not looked up.
    ProcWorkspace workspace({proc.folder, mounts, {"/media/ann"}});
    QSignalSpy launched(&workspace, &Workspace::didLaunchApplication);
    QSignalSpy terminated(&workspace, &Workspace::didTerminateApplication);
    QSignalSpy mounted(&workspace, &Workspace::didMount);
    QSignalSpy unmounted(&workspace, &Workspace::didUnmount);

    workspace.rescan();
    const auto running = workspace.runningApplications();
    ASSERT_EQ(running.size(), 2u);
    EXPECT_EQ(running[0], (RunningApplication{10, "com.example.tool", tool, tool / "Contents/MacOS/Tool"}));
    EXPECT_EQ(running[1].processIdentifier, 12);
    EXPECT_EQ(launched.count(), 2);
    // The first scan starts from no mounts, so the root file system counts as one mount.
    EXPECT_EQ(mounted.count(), 1);
    EXPECT_EQ(workspace.urlForApplication("com.example.tool"), tool);

    workspace.rescan(); // nothing changed
    EXPECT_EQ(launched.count(), 2);
    EXPECT_EQ(terminated.count(), 0);
    EXPECT_EQ(mounted.count(), 1);

    proc.stop(10);
    // Process 10 ends and 13 starts on the same executable, and the only mount is replaced: one
    // exit, one launch, one mount, one unmount.
    proc.start(13, tool / "Contents/MacOS/Tool");
    writeMounts(mounts, "/dev/sdb1 /media/ann/Disk vfat rw 0 0\n");
    workspace.rescan();
    ASSERT_EQ(terminated.count(), 1);
    EXPECT_EQ(terminated[0][0].toLongLong(), 10);
    EXPECT_EQ(terminated[0][1].toString().toStdString(), tool.string());
    ASSERT_EQ(launched.count(), 3);
    EXPECT_EQ(launched[2][0].toLongLong(), 13);
    ASSERT_EQ(mounted.count(), 2);
    EXPECT_EQ(mounted[1][0].toString(), "/media/ann/Disk");
    ASSERT_EQ(unmounted.count(), 1);
    EXPECT_EQ(unmounted[0][0].toString(), "/");
    EXPECT_EQ(workspace.mountedVolumeURLs(), std::vector<fs::path>{"/media/ann/Disk"});
    EXPECT_EQ(workspace.volumeFolders(), std::vector<fs::path>{"/media/ann"});
}

TEST(Workspace, SeesARealProcessOfABundle) {
    TemporaryRoot root;
    TestSigning signing(root);
    const auto tool = signing.makeBundle(root.path() / "Applications",
                                         {.name = "Tool", .bundleIdentifier = "com.example.tool", .executableName = "Tool", .otherTexts = {}, .privilegedExecutables = {}},
                                         std::nullopt);
    // Default sources read the machine's own /proc and mount table.
    ProcWorkspace workspace;
    workspace.rescan();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto pid = spawnProgram(tool / "Contents/MacOS/Tool", {"60"}, actions);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_GT(pid, 0);
    // Attached after the first scan, so only what the second scan finds is counted. GE rather than
    // EQ leaves room for other bundle processes appearing between the scans.
    QSignalSpy launched(&workspace, &Workspace::didLaunchApplication);
    workspace.rescan();
    bool found = false;
    for (const auto& application : workspace.runningApplications()) {
        found = found || (application.processIdentifier == pid &&
                          application.bundleIdentifier == std::optional<std::string>("com.example.tool"));
    }
    EXPECT_TRUE(found);
    EXPECT_GE(launched.count(), 1);
    ::kill(pid, SIGKILL);
    // The child killed above is reaped here, so it does not linger.
    int status = 0;
    ::waitpid(pid, &status, 0);
}

} // namespace
} // namespace halvern::app
