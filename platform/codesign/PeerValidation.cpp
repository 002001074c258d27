#include "platform/codesign/PeerValidation.h"

#include "platform/codesign/Requirement.h"
#include "platform/codesign/RuntimeIntegrity.h"
#include "platform/codesign/detail/Examination.h"
#include "platform/codesign/detail/Process.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace halvern::codesign {
namespace {

// More descriptors than any of the programs keeps open; a process holding more is not searched further.
constexpr int largestDescriptorScan = 4096;

// Whether `pidfd` names the live process `pid`: its fdinfo says which pid it names (-1 once the
// process has been reaped), and a null signal says whether the process still runs (one this process may
// not signal, as a root process seen by another user, is refused the signal rather than missing).
bool pidfdNamesLiveProcess(int pidfd, pid_t pid) {
    const auto path = "/proc/self/fdinfo/" + std::to_string(pidfd);
    detail::FileDescriptor info(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!info.valid()) {
        return false;
    }
    std::string text(4096, '\0');
    const auto count = ::read(info.get(), text.data(), text.size());
    if (count <= 0) {
        return false;
    }
    text.resize(static_cast<std::size_t>(count));
    const auto line = "\nPid:\t" + std::to_string(pid) + "\n";
    if (text.find(line) == std::string::npos) {
        return false;
    }
    // Through syscall(): glibc 2.36's <sys/pidfd.h> declares its wrappers without C linkage.
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM;
}

// Whether the descriptor `name` of the process behind `processFolder` has close-on-exec set, as its
// fdinfo's octal flags say.
bool closesOnExec(int processFolder, const char* name) {
    const auto info = detail::readProcessFile(processFolder, ("fdinfo/" + std::string(name)).c_str());
    if (!info) {
        return false;
    }
    constexpr std::string_view label = "flags:\t";
    const auto at = info->find(label);
    if (at == std::string::npos) {
        return false;
    }
    const char* begin = info->data() + at + label.size();
    const char* end = info->data() + info->size();
    unsigned long flags = 0;
    const auto parsed = std::from_chars(begin, end, flags, 8);
    return parsed.ec == std::errc() && (flags & O_CLOEXEC) != 0;
}

// Whether the process behind `processFolder` holds the socket with inode `socket` on a descriptor that
// closes on exec.
bool holdsSocketSinceExec(int processFolder, ino_t socket) {
    const int descriptors = ::openat(processFolder, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptors < 0) {
        return false;
    }
    DIR* folder = ::fdopendir(descriptors);
    if (folder == nullptr) {
        ::close(descriptors);
        return false;
    }
    const auto wanted = "socket:[" + std::to_string(socket) + "]";
    bool held = false;
    int scanned = 0;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        if (++scanned > largestDescriptorScan) {
            break;
        }
        char target[64];
        const auto length = ::readlinkat(descriptors, entry->d_name, target, sizeof target);
        if (length > 0 && static_cast<std::size_t>(length) == wanted.size() &&
            std::memcmp(target, wanted.data(), wanted.size()) == 0) {
            held = closesOnExec(processFolder, entry->d_name);
            break;
        }
    }
    ::closedir(folder);
    return held;
}

// Whether a peer that must be out of reach of its user's debuggers is: a peer of this process's own user is
// no further from them than this process is, so nothing is asked of it.
bool outOfItsUsersReach(int processFolder) {
    struct stat folder {};
    return ::fstat(processFolder, &folder) == 0 &&
           (folder.st_uid == ::geteuid() || !mayBeTracedByItsUser(processFolder));
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

PeerCheck checkPeerProcess(pid_t pid, int pidfd, std::string_view requirementText,
                           std::optional<ino_t> heldSocket, Tracing tracing) {
    const auto requirement = Requirement::createWithString(requirementText);
    if (!requirement || pid <= 0) {
        return PeerCheck::fails;
    }
    const auto folder = detail::openProcessFolder(pid);
    if (!folder.valid()) {
        return PeerCheck::fails;
    }
    // The folder was opened while the pidfd's process still held the pid, so both name the same
    // process: a pid reused later cannot stand in for it.
    if (pidfd >= 0 && !pidfdNamesLiveProcess(pidfd, pid)) {
        return PeerCheck::fails;
    }
    char ignored[1];
    if (::readlinkat(folder.get(), "exe", ignored, sizeof ignored) < 0 &&
        (errno == EACCES || errno == EPERM)) {
        return PeerCheck::notInspectable;
    }
    if (isTraced(folder.get()) || (tracing == Tracing::impossible && !outOfItsUsersReach(folder.get())) ||
        (heldSocket && !holdsSocketSinceExec(folder.get(), *heldSocket))) {
        return PeerCheck::fails;
    }
    const auto executable = detail::openRunningExecutable(folder.get());
    struct stat opened {};
    if (!executable || executable->deleted || ::fstat(executable->file.get(), &opened) != 0 ||
        !runsOnlySignedCode(folder.get(), opened)) {
        return PeerCheck::fails;
    }
    const auto signature = readAppendedSignature(executable->file.get());
    const auto bundle =
        signature ? detail::bundleOfExecutable(executable->path, signature->block) : std::nullopt;
    const auto examination = detail::examine(executable->file.get(), bundle, ValidityFlags::none);
    if (detail::judged(examination.validity, examination, &*requirement) != Status::success) {
        return PeerCheck::fails;
    }
    // The process still runs the file judged: it has not moved on to another program meanwhile.
    struct stat running {};
    if (::fstatat(folder.get(), "exe", &running, 0) != 0 || !sameFile(running, opened)) {
        return PeerCheck::fails;
    }
    return pidfd < 0 || pidfdNamesLiveProcess(pidfd, pid) ? PeerCheck::satisfies : PeerCheck::fails;
}

bool processSatisfiesRequirement(pid_t pid, int pidfd, std::string_view requirementText) {
    return checkPeerProcess(pid, pidfd, requirementText) == PeerCheck::satisfies;
}

} // namespace halvern::codesign
