/*
 * Detects that a package upgrade replaced the file this process was started from, and can replace
 * the process image. The watch records the device and inode only when the installed path and the
 * running file match. checkReplaced compares again and latches, successor offers the path unless
 * endInstead was called, and runInPlace execs a program.
 */
#include "platform/launch/ProgramReplacement.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvern::launch {

ProgramReplacementWatch::ProgramReplacementWatch(std::filesystem::path installed,
                                                 const std::filesystem::path& running)
    : installed(std::move(installed)) {
    struct stat runs {};
    struct stat there {};
    // Both must stat and share device and inode; otherwise the watch stays off for good.
    if (::stat(running.c_str(), &runs) == 0 && ::stat(this->installed.c_str(), &there) == 0 &&
        runs.st_dev == there.st_dev && runs.st_ino == there.st_ino) {
        watching = true;
        device = runs.st_dev;
        inode = runs.st_ino;
    }
}

bool ProgramReplacementWatch::checkReplaced() {
    if (!watching || replaced) {
        return replaced;
    }
    struct stat there {};
    // Only a regular file with another identity counts; a missing path leaves replaced false.
    replaced = ::stat(installed.c_str(), &there) == 0 && S_ISREG(there.st_mode) &&
               (there.st_dev != device || there.st_ino != inode);
    return replaced;
}

std::optional<std::filesystem::path> ProgramReplacementWatch::successor() const {
    if (!replaced || ending) {
        return std::nullopt;
    }
    return installed;
}

std::string runInPlace(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    // What this program opened without close-on-exec is not handed on.
    ::close_range(STDERR_FILENO + 1, UINT_MAX, CLOSE_RANGE_CLOEXEC);
    ::execv(program.c_str(), argv.data());
    return "cannot run " + program.string() + ": " + std::strerror(errno);
}

} // namespace halvern::launch
