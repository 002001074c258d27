#include "app/shell/delegate/InstanceListener.h"

#include "platform/codesign/PeerValidation.h"
#include "platform/codesign/ProgramStart.h"
#include "platform/xpc/PeerProcess.h"

#include <algorithm>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace halvern {
namespace {

// Whether a thread of the process behind the open /proc/<pid> folder holds `group` as its effective group
// while its real group is another: a thread of a set-group-ID program's start that keeps the group.
bool keepsProgramGroup(int processFolder, gid_t group) {
    const auto threads = codesign::threadCredentials(processFolder);
    return threads && std::any_of(threads->begin(), threads->end(), [group](const auto& thread) {
               const auto& groups = thread.credentials.groups; // real, effective, saved, file system
               return groups[1] == group && groups[0] != group;
           });
}

// Whether the process of the pidfd still runs: a pid that names another process by now is not the listener.
bool stillRuns(int pidfd) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

// Whether the process that listened (`listener`, as the socket told it) is a start of this installed program
// (`group` its group) that runs still.
bool isInstalledProgram(const xpc::detail::PeerProcess& listener, gid_t group) {
    if (listener.gid != group || listener.pid == ::getpid() || listener.pidfd < 0) {
        return false;
    }
    const int folder =
        ::open(fmt::format("/proc/{}", listener.pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return false;
    }
    // Opened while the pidfd's process held the pid: both name that one process.
    const bool installed = stillRuns(listener.pidfd) && keepsProgramGroup(folder, group);
    ::close(folder);
    return installed;
}

} // namespace

std::optional<std::string> whyNotOwnInstance(int connected, const std::filesystem::path& socketPath) {
    struct stat folder {};
    if (::lstat(socketPath.parent_path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
        (folder.st_uid != ::getuid() && folder.st_uid != 0) || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "it lies in a folder that others than you can write to";
    }
    const auto listener = xpc::detail::peerOf(connected);
    const struct Closed {
        int pidfd;
        ~Closed() {
            if (pidfd >= 0) {
                ::close(pidfd);
            }
        }
    } closed{listener.pidfd};
    if (listener.pid <= 0 || listener.uid != ::getuid()) {
        return fmt::format("process {}, of another user, listens on it", listener.pid);
    }
    struct stat program {};
    if (::stat("/proc/self/exe", &program) != 0 ||
        !codesign::startGaveProgramGroup(codesign::ownProgramStart(), program)) {
        return std::nullopt; // a development build: nothing more to tell it by
    }
    if (!isInstalledProgram(listener, program.st_gid)) {
        return fmt::format("process {} listens on it, which is not Halvern as installed", listener.pid);
    }
    return std::nullopt;
}

} // namespace halvern
