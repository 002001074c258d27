#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

// How every part of the system names a file: the filter's BPF programs, the identity of a process, the checks of
// a path and of a peer's mappings. Two names of one file must be equal, and two files' names must differ, on
// every file system: the inode number alone is shared by files of different file systems (any user may mount a
// tmpfs numbering its files 2, 3, 4, …), and by files of different btrfs subvolumes of one file system (any user
// may make a subvolume).
namespace halvern::files {

// A file: the device that numbers its inode, as stat() gives it (a btrfs subvolume's own anonymous device, the
// file system's elsewhere; the kernel's programs record the same), and the inode.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity identityOf(const struct stat& status);
// The identity of an open file; nothing when it cannot be read.
std::optional<FileIdentity> identityOf(int file);
// The identity of the file at `path` below the open folder `folder` (or AT_FDCWD), links followed.
std::optional<FileIdentity> identityAt(int folder, const char* path);

// When a file's status last changed, as the kernel keeps it: a file made or changed after a time the kernel
// recorded it is not the file it recorded, even where its identity was handed on (ext4 gives a freed inode
// number to the next file made).
struct ChangeTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    friend bool operator==(const ChangeTime&, const ChangeTime&) = default;
};
std::optional<ChangeTime> changeTimeOf(int file);

// One mount of a file system, as a mountinfo table lists it.
struct Mount {
    std::uint64_t id = 0;
    std::uint64_t device = 0; // the file system's superblock's, as /proc/<pid>/maps shows its files' device
    std::string root;         // where the mount's top lies in its file system
    std::string point;        // where the mount is, in the namespace of the process whose table it is
};

// The mounts of the mount namespace of the process behind an open /proc/<pid> folder (or /proc/self); empty when
// the table cannot be read whole.
std::vector<Mount> mountsOf(int processFolder);

// The mount an open file was opened through.
std::optional<std::uint64_t> mountOf(int file);

// The device of the superblock of the file system holding an open file, as /proc/<pid>/maps and mountinfo show
// it (on btrfs, not a subvolume's own): found through the file's mount in this process's mount table,
// remembered per mount while the table stands unchanged, else (a file opened through another process, whose
// mount namespace is its own) in the table of the process behind the open /proc/<pid> folder `processFolder`.
// Nothing when neither lists the mount.
std::optional<std::uint64_t> superblockDevice(int file, int processFolder = -1);

// Whether a file mapped into a process, as its maps line names it (the superblock's device and the inode), is
// the open file `file` (its mount found as superblockDevice finds it).
bool isMappedFile(std::uint64_t mappedDevice, std::uint64_t mappedInode, int file, int processFolder = -1);

} // namespace halvern::files
