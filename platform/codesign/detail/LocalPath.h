#pragma once

#include "platform/codesign/detail/FileDescriptor.h"

#include <filesystem>
#include <optional>
#include <string>

// Where the file a process runs lies in this process's own view of the files. What /proc/<pid>/exe reads is the
// path the process's own mount namespace gives the file, and any user may make a namespace of its own in which a
// file of its choosing covers any path: that path names the file here only once it is checked to.
namespace halvern::codesign::detail {

// The path, in this process's mount namespace, of the open file `file` that the process behind the open
// /proc/<pid> folder `processFolder` runs, `shown` being what its exe link reads (without the mark of a deleted
// file):
// - `shown`, when it names that very file here (the same device and inode);
// - else the place here of where the file lies in its file system (found through the process's own mount of
//   it), when that names the very file here;
// - for a file deleted or replaced since it was started, which no path names any more, the place here where it
//   last lay in its file system.
// Nothing when no path here names it (the process's mount is of a file system this namespace does not show,
// or of a part of one it does not show).
std::optional<std::filesystem::path> localPath(int processFolder, int file, const std::filesystem::path& shown,
                                               bool deleted);

// The file an absolute `path` leads to here through no symbolic link, opened for its identity alone (O_PATH); an
// invalid descriptor when it does not lead to one that way.
FileDescriptor openWithoutLinks(const std::string& path);

} // namespace halvern::codesign::detail
