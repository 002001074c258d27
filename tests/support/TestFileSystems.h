#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// File systems a test makes and mounts in a mount namespace of the test process's own, so that programs can run
// from each as from any volume of a machine: loop images of btrfs (its top level, a subvolume and a snapshot of
// it), XFS and squashfs, an overlayfs, a tmpfs and a FUSE file system (bindfs). Needs root. Processes the test
// starts afterwards (the programs under test among them) share the namespace.
namespace halvern::testing {

// Moves this process into a mount namespace of its own whose mounts propagate nowhere; false when refused.
bool enterPrivateMountNamespace();

class TestFileSystems {
public:
    struct Volume {
        std::string name;              // "btrfs subvolume", "xfs", …
        std::filesystem::path folder;  // where its files lie, as the namespace shows them
    };

    // Makes and mounts each file system under `root`, calling `fill` with a folder that then holds the files every
    // volume offers (a snapshot's are its subvolume's, a squashfs image's are those filled before it was made).
    // A file system whose tool or kernel module this machine lacks is left out, its reason in `missing()`.
    TestFileSystems(const std::filesystem::path& root, const std::function<void(const std::filesystem::path&)>& fill);
    // Unmounts them (a FUSE server ends with its mount).
    ~TestFileSystems();
    TestFileSystems(const TestFileSystems&) = delete;
    TestFileSystems& operator=(const TestFileSystems&) = delete;

    const std::vector<Volume>& volumes() const { return made; }
    const std::vector<std::string>& missing() const { return lacking; }

private:
    std::vector<Volume> made;
    std::vector<std::string> lacking;
    std::vector<std::filesystem::path> mounts; // in the order made
};

// A btrfs loop image mounted at a folder of `root`, in whose folders subvolumes and snapshots are made and deleted
// as any user may (for tests of what a snapshot copies). Needs root, in a mount namespace of the test's own.
class BtrfsVolume {
public:
    explicit BtrfsVolume(const std::filesystem::path& root);
    ~BtrfsVolume();
    BtrfsVolume(const BtrfsVolume&) = delete;
    BtrfsVolume& operator=(const BtrfsVolume&) = delete;

    // Why it could not be made and mounted; empty once it is.
    const std::string& missing() const { return lacking; }
    const std::filesystem::path& folder() const { return top; }

    // Each true when done.
    bool makeSubvolume(const std::filesystem::path& where) const;
    bool snapshot(const std::filesystem::path& subvolume, const std::filesystem::path& where) const;
    bool deleteSubvolume(const std::filesystem::path& where) const;

private:
    std::filesystem::path top;
    std::string lacking;
};

} // namespace halvern::testing
