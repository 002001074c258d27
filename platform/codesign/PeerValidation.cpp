#include "platform/codesign/PeerValidation.h"

#include "platform/codesign/ProgramStart.h"
#include "platform/codesign/Requirement.h"
#include "platform/codesign/RuntimeIntegrity.h"
#include "platform/codesign/detail/Examination.h"
#include "platform/codesign/detail/Process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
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
// More threads than any of the programs runs.
constexpr std::size_t largestThreadCount = 4096;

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

// Whether the file at `path`, in this process's view of the files, is `file` and only root can have put it
// there.
bool isRootsFile(const std::filesystem::path& path, const struct stat& file) {
    const auto there = statOfRootProtectedPath(path);
    return there && S_ISREG(there->st_mode) && sameFile(*there, file);
}

// The rest of the status line that begins with `label` ("Uid:"); nothing when there is none.
std::optional<std::string_view> statusLine(std::string_view status, std::string_view label) {
    for (std::size_t at = 0; at < status.size();) {
        const auto end = std::min(status.find('\n', at), status.size());
        const auto line = status.substr(at, end - at);
        if (line.starts_with(label)) {
            return line.substr(label.size());
        }
        at = end + 1;
    }
    return std::nullopt;
}

// The decimal numbers of a status line, separated by tabs or spaces; nothing when anything else is there.
std::optional<std::vector<std::uint32_t>> numbersIn(std::string_view text) {
    std::vector<std::uint32_t> numbers;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == ' ' || text[at] == '\t') {
            ++at;
            continue;
        }
        std::uint32_t number = 0;
        const auto parsed = std::from_chars(text.data() + at, text.data() + text.size(), number);
        if (parsed.ec != std::errc() ||
            (parsed.ptr != text.data() + text.size() && *parsed.ptr != ' ' && *parsed.ptr != '\t')) {
            return std::nullopt;
        }
        numbers.push_back(number);
        at = static_cast<std::size_t>(parsed.ptr - text.data());
    }
    return numbers;
}

// Set by tests only.
std::atomic<PeerCheckPause> checkPause{nullptr};

void pauseAfter(pid_t pid, PeerCheckStep step) {
    if (const auto pause = checkPause.load()) {
        pause(pid, step);
    }
}

// The refusal that a failed start names.
PeerRefusal refusalFor(StartFault fault) {
    switch (fault) {
    case StartFault::otherUserNamespace:
        return PeerRefusal::otherUserNamespace;
    case StartFault::notSecureExecution:
        return PeerRefusal::notSecureExecution;
    case StartFault::withoutProgramGroup:
        return PeerRefusal::startWithoutGroup;
    case StartFault::connectedWithoutGroup:
        return PeerRefusal::connectedWithoutGroup;
    }
    return PeerRefusal::startWithoutGroup;
}

} // namespace

bool ProcessCredentials::runsAs(uid_t user) const {
    return std::all_of(users.begin(), users.end(), [user](uid_t each) { return each == user; });
}

bool ProcessCredentials::belongsTo(gid_t group) const {
    return groups[0] == group || std::find(supplementaryGroups.begin(), supplementaryGroups.end(), group) !=
                                     supplementaryGroups.end();
}

std::optional<ProcessCredentials> credentialsInStatus(std::string_view status) {
    ProcessCredentials credentials;
    const auto ids = [&](std::string_view label, auto& into) {
        const auto values = statusLine(status, label);
        if (!values) {
            return false;
        }
        const auto numbers = numbersIn(*values);
        if (!numbers || numbers->size() != into.size()) {
            return false;
        }
        std::copy(numbers->begin(), numbers->end(), into.begin());
        return true;
    };
    const auto groups = statusLine(status, "Groups:");
    const auto supplementary = groups ? numbersIn(*groups) : std::nullopt;
    if (!ids("Uid:", credentials.users) || !ids("Gid:", credentials.groups) || !supplementary) {
        return std::nullopt;
    }
    credentials.supplementaryGroups.assign(supplementary->begin(), supplementary->end());
    return credentials;
}

std::optional<std::vector<ThreadCredentials>> threadCredentials(int processFolder) {
    const int tasks = ::openat(processFolder, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) {
        return std::nullopt;
    }
    DIR* folder = ::fdopendir(tasks);
    if (folder == nullptr) {
        ::close(tasks);
        return std::nullopt;
    }
    std::optional<std::vector<ThreadCredentials>> threads(std::in_place);
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string_view name(entry->d_name);
        pid_t thread = 0;
        const auto parsed = std::from_chars(name.data(), name.data() + name.size(), thread);
        const auto status = detail::readProcessFile(tasks, (std::string(name) + "/status").c_str());
        const auto credentials = status ? credentialsInStatus(*status) : std::nullopt;
        if (parsed.ec != std::errc() || !credentials || threads->size() == largestThreadCount) {
            threads.reset();
            break;
        }
        threads->push_back({thread, *credentials});
    }
    ::closedir(folder);
    return threads;
}

PeerExamination examinePeerProcess(pid_t pid, int pidfd, std::optional<PeerSocket> socket, Tracing tracing) {
    PeerExamination found;
    // A test may hold the check after each step.
    const auto passed = [&](PeerCheckStep step) { pauseAfter(pid, step); };
    // The check that failed; a process that has ended meanwhile fails whatever read of it came next, which
    // is then not what refuses it.
    const auto refused = [&](PeerRefusal refusal) {
        found.refusal = pidfd >= 0 && !pidfdNamesLiveProcess(pidfd, pid) ? PeerRefusal::ended : refusal;
        return found;
    };
    if (pid <= 0) {
        return found;
    }
    const auto folder = detail::openProcessFolder(pid);
    if (!folder.valid()) {
        return found;
    }
    // The folder was opened while the pidfd's process still held the pid, so both name the same
    // process: a pid reused later cannot stand in for it.
    if (pidfd >= 0 && !pidfdNamesLiveProcess(pidfd, pid)) {
        return found;
    }
    char ignored[1];
    if (::readlinkat(folder.get(), "exe", ignored, sizeof ignored) < 0 &&
        (errno == EACCES || errno == EPERM)) {
        found.outcome = PeerCheck::notInspectable;
        found.refusal = PeerRefusal::notInspectable;
        return found;
    }
    // Read through this process's /proc, its status gives its users and groups in this process's numbers.
    const auto status = detail::readProcessFile(folder.get(), "status");
    const auto credentials = status ? credentialsInStatus(*status) : std::nullopt;
    if (!credentials) {
        return refused(PeerRefusal::ended);
    }
    // One of its own would number its start's groups as its maker chose, and lets its maker attach to it.
    const bool inOwnNamespace = sameUserNamespace(folder.get());
    if (!inOwnNamespace) {
        return refused(PeerRefusal::otherUserNamespace);
    }
    if (isTraced(folder.get())) {
        return refused(PeerRefusal::traced);
    }
    if (tracing == Tracing::impossible && !outOfItsUsersReach(folder.get())) {
        return refused(PeerRefusal::traceableByItsUser);
    }
    passed(PeerCheckStep::process);
    // A process this process's user did not start may have been started by anyone: only the kernel's secure
    // execution keeps the loader from loading what its starter chose (a data-only payload can hide from the
    // look at mappings below; it cannot run unless the loader loaded it), only a start that gave it its
    // program's group was not a start under its starter's tracer, who could have had it load anything, and
    // only a connection made while it held that group is its program's own.
    const bool startedByAnother = !credentials->runsAs(::geteuid());
    const auto start = startedByAnother ? programStart(folder.get()) : std::nullopt;
    if (startedByAnother && (!start || !start->secureExecution)) {
        return refused(PeerRefusal::notSecureExecution);
    }
    passed(PeerCheckStep::start);
    const auto executable = detail::openRunningExecutable(folder.get());
    struct stat opened {};
    if (!executable || executable->deleted || ::fstat(executable->file.get(), &opened) != 0) {
        return refused(PeerRefusal::programDeleted);
    }
    if (startedByAnother) {
        if (!isRootsFile(executable->path, opened)) {
            return refused(PeerRefusal::programNotRootsFile);
        }
        if (const auto fault = startFault({inOwnNamespace, start, opened,
                                           socket ? std::optional(socket->connectingGroup) : std::nullopt})) {
            return refused(refusalFor(*fault));
        }
    }
    passed(PeerCheckStep::executable);
    if (!runsOnlySignedCodeSinceChecked(pid, folder.get(), opened)) {
        return refused(PeerRefusal::unsignedCode);
    }
    passed(PeerCheckStep::mappedCode);
    const auto signature = readAppendedSignature(executable->file.get());
    const auto bundle =
        signature ? detail::bundleOfExecutable(executable->path, signature->block) : std::nullopt;
    const auto examination = detail::examine(executable->file.get(), bundle, ValidityFlags::none);
    if (examination.validity != Status::success) {
        return refused(PeerRefusal::notValidlySigned);
    }
    passed(PeerCheckStep::signature);
    // Last, what an exec changes: the process still runs the file judged, and holds its socket since its current
    // exec. Read in this order, an exec at any point of the check fails one of them, so nothing written before
    // the program judged ran is served.
    struct stat running {};
    if (::fstatat(folder.get(), "exe", &running, 0) != 0 || !sameFile(running, opened)) {
        return refused(PeerRefusal::ranAnotherProgram);
    }
    // Without an exec, only a process in a user namespace of its own can have the kernel name another file as
    // its program, and it can never leave that namespace: one that did so since the first look is seen now.
    if (!sameUserNamespace(folder.get())) {
        return refused(PeerRefusal::otherUserNamespace);
    }
    if (socket && !holdsSocketSinceExec(folder.get(), socket->inode)) {
        return refused(PeerRefusal::connectionNotItsOwn);
    }
    if (pidfd >= 0 && !pidfdNamesLiveProcess(pidfd, pid)) {
        return refused(PeerRefusal::ended);
    }
    const auto& block = examination.signature.value->block;
    found.outcome = PeerCheck::satisfies;
    found.refusal = PeerRefusal::none;
    found.code = SignatureFacts{block.identifier, block.teamIdentifier, examination.anchor};
    found.credentials = *credentials;
    return found;
}

void setPeerCheckPause(PeerCheckPause pause) {
    checkPause.store(pause);
}

PeerCheck checkPeerProcess(pid_t pid, int pidfd, std::string_view requirementText,
                           std::optional<PeerSocket> socket, Tracing tracing) {
    const auto requirement = Requirement::createWithString(requirementText);
    if (!requirement) {
        return PeerCheck::fails;
    }
    const auto examination = examinePeerProcess(pid, pidfd, socket, tracing);
    if (examination.outcome != PeerCheck::satisfies) {
        return examination.outcome;
    }
    return requirement->isSatisfiedBy(examination.code) ? PeerCheck::satisfies : PeerCheck::fails;
}

bool processSatisfiesRequirement(pid_t pid, int pidfd, std::string_view requirementText) {
    return checkPeerProcess(pid, pidfd, requirementText) == PeerCheck::satisfies;
}

} // namespace halvern::codesign
