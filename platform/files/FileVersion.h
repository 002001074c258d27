#pragma once

#include "platform/files/FileIdentity.h"

#include <optional>
#include <string>

namespace halvern::files {

// Which file an open file is, and which of its versions, as what is remembered of a program's file is kept: its
// identity, and its change time, which every write to the file (or change of its status) sets and no one but root
// can set back, since a file rewritten in place keeps its inode. On btrfs that is not enough: a snapshot copies a
// file's inode, change time (and birth time) included, and any user may delete a subvolume and snapshot another to
// its place, which may take the deleted one's device number; so the subvolume's own identity is kept as well.
struct FileVersion {
    FileIdentity file;
    ChangeTime changed;
    // What tells the file from a snapshot's copy of it: "btrfs:" and its subvolume's UUID, which every subvolume
    // and snapshot is given anew; empty on a file system where no user makes snapshots.
    std::string volume;

    friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

// The version of the open file; nothing where it cannot name one file: on FUSE, whose server (a program of the
// user) says what a file holds and which inode number and times it has, or on btrfs when the subvolume cannot be
// read.
std::optional<FileVersion> versionOf(int file);

} // namespace halvern::files
