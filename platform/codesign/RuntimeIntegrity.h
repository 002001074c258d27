#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// What keeps a signed program's process running only the code its signature covers: the programs make
// themselves non-dumpable, and a peer is judged by every file of code mapped into it and by whether it
// is traced.
namespace halvern::codesign {

// Makes the calling process non-dumpable, so that code of the same user can neither attach to it
// (ptrace) nor read or write its memory through /proc. Each program calls it first thing in main.
// False when the kernel refuses.
bool makeProcessNonDumpable();

// The status of the file at the absolute `path` when only root can have put it there or changed it:
// the file and every folder above it belong to root, no component is a symbolic link, and no folder is
// writable by its group or others unless it is sticky (whose entries only their owner may replace).
// The file itself must not be writable by its group or others unless it is a socket (whose mode only
// governs connecting). Nothing otherwise.
std::optional<struct stat> statOfRootProtectedPath(const std::filesystem::path& path);

// Whether the process behind the open /proc/<pid> folder runs only code its signature covers: every
// executable mapping of a file maps its main executable (`executable`, the status of the file it runs)
// or a regular file at a root-protected path (see above; the mapped file must be the one at that path
// now); no executable mapping holds pages written since it was mapped; and there is no executable memory
// that is no file's (what a library injected into it, or a just-in-time compiler, would run), but for the
// kernel's own ([vdso] and the like). None of the project's programs needs such memory. Unreadable or
// oversized mapping lists fail.
bool runsOnlySignedCode(int processFolder, const struct stat& executable);

// The executable mappings of the process behind the open /proc/<pid> folder, one line each as its maps show them
// (addresses, permissions, offset, device, inode, path): code mapped, unmapped, moved or made executable
// changes them, and so does an exec. Nothing when the list cannot be read whole.
std::optional<std::string> executableMappings(int processFolder);

// runsOnlySignedCode, remembered per process instance (`pid`, its start time, the executable's device and
// inode) with the instance's executable mappings: an instance that passed is passed again while its
// executable mappings are the very ones it passed with, without the walk of its page tables. Only root can
// write into a process its user may not trace (see mayBeTracedByItsUser), so what such a process runs
// changes by its own mapping of code or by an exec, both of which change its mappings; any other process is
// looked at in full every time.
bool runsOnlySignedCodeSinceChecked(pid_t pid, int processFolder, const struct stat& executable);

// Whether a process of the user of the process behind the open /proc/<pid> folder may attach to it (ptrace)
// or read its memory: it is not root and has not made itself non-dumpable. What such a peer runs after it was
// checked is not its own to decide. An unreadable status counts as traceable.
bool mayBeTracedByItsUser(int processFolder);

// Whether a debugger or any other tracer is attached to the process behind the open /proc/<pid>
// folder; an unreadable status counts as traced.
bool isTraced(int processFolder);

} // namespace halvern::codesign
