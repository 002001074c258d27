/*
 * Mounts scratch file systems of several kinds under one root folder for tests. TestFileSystems
 * tries btrfs, xfs, squashfs, tmpfs, overlayfs and FUSE in turn. It calls `fill` on each file
 * system's files, records each mount point in `mounts` and each usable folder in `made`, and notes
 * in `lacking` why a kind is missing. Its destructor detaches the mounts. BtrfsVolume mounts only
 * a btrfs image and runs subvolume commands on it. Mounting needs root; enterPrivateMountNamespace
 * stops later mounts from propagating outside the process's namespace.
 */
#include "tests/support/TestFileSystems.h"

#include "tests/support/Spawn.h"

#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

// Runs a tool to its end, its output thrown away; whether it succeeded.
bool run(const fs::path& tool, const std::vector<std::string>& arguments) {
    // A missing tool counts as failure instead of throwing, so a missing package just makes a kind
    // lacking; both output streams go to /dev/null, and after 120 seconds the child is killed and
    // reaped.
    if (!fs::exists(tool)) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const pid_t child = spawnProgram(tool, arguments, actions);
    ::posix_spawn_file_actions_destroy(&actions);
    const auto status = waitForExit(child, 120);
    if (!status) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return false;
    }
    return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Whether the kernel has the file system (built in, or as a module it can load on the first mount).
bool kernelKnows(const std::string& type) {
    std::ifstream known("/proc/filesystems");
    for (std::string line; std::getline(known, line);) {
        // /proc/filesystems lines look like "nodev\ttmpfs" or "\tbtrfs", so matching the tab and
        // the full name avoids a name that merely ends the same way.
        if (line.ends_with("\t" + type)) {
            return true;
        }
    }
    // A module not yet loaded is tried with modprobe, and only where /lib/modules exists.
    return fs::exists("/lib/modules") && run("/usr/sbin/modprobe", {"-q", type});
}

void makeImage(const fs::path& image, std::uintmax_t bytes) {
    // Makes an empty file and extends it with resize_file: 128 << 20 is 128 MiB, and 320 << 20 is
    // 320 MiB.
    std::ofstream(image).close();
    fs::resize_file(image, bytes);
}

} // namespace

bool enterPrivateMountNamespace() {
    // A new mount namespace still shares propagation with the old one until / is made recursively
    // private; both calls need CAP_SYS_ADMIN.
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

TestFileSystems::TestFileSystems(const fs::path& root, const std::function<void(const fs::path&)>& fill) {
    const auto mountPoint = [&](const std::string& name) {
        const auto folder = root / name;
        fs::create_directories(folder);
        return folder;
    };
    const auto lack = [&](const std::string& name, const std::string& why) { lacking.push_back(name + ": " + why); };
    const auto mounted = [&](const std::string& name, const fs::path& folder, const fs::path& files) {
        mounts.push_back(folder);
        made.push_back({name, files});
    };

    // btrfs: the top level, a subvolume, and a snapshot of the subvolume (whose files have the subvolume's
    // inode numbers on the same file system).
    if (!kernelKnows("btrfs")) {
        lack("btrfs", "the kernel has no btrfs");
    } else {
        const auto image = root / "btrfs.img";
        const auto folder = mountPoint("btrfs");
        makeImage(image, 128 << 20);
        if (!run("/usr/sbin/mkfs.btrfs", {"-q", "-f", image.string()}) ||
            !run("/usr/bin/mount", {"-o", "loop", image.string(), folder.string()})) {
            lack("btrfs", "mkfs.btrfs (btrfs-progs) or its loop mount failed");
        } else {
            // The top level is recorded as a mount before fill runs; the subvolume and snapshot
            // lie inside it and need no unmounting, and the snapshot is taken after the subvolume
            // is filled.
            mounts.push_back(folder);
            fill(folder);
            made.push_back({"btrfs", folder});
            if (run("/usr/bin/btrfs", {"-q", "subvolume", "create", (folder / "subvolume").string()})) {
                fill(folder / "subvolume");
                made.push_back({"btrfs subvolume", folder / "subvolume"});
                if (run("/usr/bin/btrfs", {"-q", "subvolume", "snapshot", (folder / "subvolume").string(),
                                           (folder / "snapshot").string()})) {
                    made.push_back({"btrfs snapshot", folder / "snapshot"});
                }
            }
        }
    }
    if (!kernelKnows("xfs")) {
        lack("xfs", "the kernel has no XFS");
    } else {
        const auto image = root / "xfs.img";
        const auto folder = mountPoint("xfs");
        makeImage(image, 320 << 20);
        if (!run("/usr/sbin/mkfs.xfs", {"-q", "-f", image.string()}) ||
            !run("/usr/bin/mount", {"-o", "loop", image.string(), folder.string()})) {
            lack("xfs", "mkfs.xfs (xfsprogs) or its loop mount failed");
        } else {
            fill(folder);
            mounted("xfs", folder, folder);
        }
    }
    if (!kernelKnows("squashfs")) {
        lack("squashfs", "the kernel has no squashfs");
    } else {
        // squashfs is read-only, so files are filled into a staging folder and packed into the
        // image before its read-only mount; the staging folder is not listed in made.
        const auto staging = mountPoint("squashfs-files");
        const auto image = root / "squashfs.img";
        const auto folder = mountPoint("squashfs");
        fill(staging);
        if (!run("/usr/bin/mksquashfs", {staging.string(), image.string(), "-quiet", "-noappend"}) ||
            !run("/usr/bin/mount", {"-o", "loop,ro", image.string(), folder.string()})) {
            lack("squashfs", "mksquashfs (squashfs-tools) or its loop mount failed");
        } else {
            mounted("squashfs", folder, folder);
        }
    }
    // A tmpfs, and an overlay whose layers lie on another tmpfs (as a container's on one file system).
    const auto tmpfs = mountPoint("tmpfs");
    if (::mount("tmpfs", tmpfs.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        lack("tmpfs", "mounting one failed");
    } else {
        fill(tmpfs);
        mounted("tmpfs", tmpfs, tmpfs);
    }
    const auto layers = mountPoint("layers");
    const auto overlay = mountPoint("overlayfs");
    // The layers' tmpfs joins mounts before the overlay, so the destructor's reverse order
    // detaches the overlay first; only the lower layer is filled, while upper and work start
    // empty.
    if (!kernelKnows("overlay") || ::mount("tmpfs", layers.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        lack("overlayfs", "the kernel has no overlayfs");
    } else {
        mounts.push_back(layers);
        for (const char* layer : {"lower", "upper", "work"}) {
            fs::create_directories(layers / layer);
        }
        fill(layers / "lower");
        const auto options = "lowerdir=" + (layers / "lower").string() + ",upperdir=" + (layers / "upper").string() +
                             ",workdir=" + (layers / "work").string();
        if (::mount("overlay", overlay.c_str(), "overlay", 0, options.c_str()) != 0) {
            lack("overlayfs", "mounting one failed");
        } else {
            mounted("overlayfs", overlay, overlay);
        }
    }
    // FUSE: bindfs shows a folder through a server of its own.
    const auto source = mountPoint("fuse-files");
    const auto fuse = mountPoint("fuse");
    // The source is filled even when FUSE is lacking; bindfs runs its own process, yet its mount
    // point is still detached by umount2 in the destructor.
    fill(source);
    if (!kernelKnows("fuse") || !fs::exists("/dev/fuse")) {
        lack("fuse", "the kernel has no FUSE");
    } else if (!run("/usr/bin/bindfs", {"-o", "allow_other,dev,suid", source.string(), fuse.string()})) {
        lack("fuse", "bindfs is missing or its mount failed");
    } else {
        mounted("fuse", fuse, fuse);
    }
}

TestFileSystems::~TestFileSystems() {
    // Reverse order detaches what was mounted on top before what lies beneath; MNT_DETACH also
    // detaches busy mounts, and failures are ignored.
    for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount) {
        ::umount2(mount->c_str(), MNT_DETACH);
    }
}

BtrfsVolume::BtrfsVolume(const fs::path& root) : top(root / "btrfs") {
    const auto image = root / "btrfs.img";
    fs::create_directories(top);
    // An empty `lacking` means the image is mounted at top, and only then does the destructor
    // unmount it.
    if (!kernelKnows("btrfs")) {
        lacking = "the kernel has no btrfs";
        return;
    }
    makeImage(image, 128 << 20);
    if (!run("/usr/sbin/mkfs.btrfs", {"-q", "-f", image.string()}) ||
        !run("/usr/bin/mount", {"-o", "loop", image.string(), top.string()})) {
        lacking = "mkfs.btrfs (btrfs-progs) or its loop mount failed";
    }
}

BtrfsVolume::~BtrfsVolume() {
    if (lacking.empty()) {
        ::umount2(top.c_str(), MNT_DETACH);
    }
}

// Each of these returns whether the btrfs tool exited with 0 within run's time limit.
bool BtrfsVolume::makeSubvolume(const fs::path& where) const {
    return run("/usr/bin/btrfs", {"-q", "subvolume", "create", where.string()});
}

bool BtrfsVolume::snapshot(const fs::path& subvolume, const fs::path& where) const {
    return run("/usr/bin/btrfs", {"-q", "subvolume", "snapshot", subvolume.string(), where.string()});
}

bool BtrfsVolume::deleteSubvolume(const fs::path& where) const {
    return run("/usr/bin/btrfs", {"-q", "subvolume", "delete", where.string()});
}

} // namespace halvern::testing
