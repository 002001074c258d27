#include "platform/codesign/detail/Process.h"

#include "platform/codesign/detail/DynamicLoaders.h"
#include "platform/codesign/detail/LocalPath.h"
#include "platform/codesign/RecordedPrograms.h"
#include "platform/files/BoundedRead.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace halvern::codesign::detail {
namespace {

template <typename Number>
std::optional<Number> parseNumber(std::string_view text) {
    Number value{};
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The fields of /proc/<pid>/stat after the command name, which may itself hold spaces and ')'.
std::vector<std::string_view> statFields(std::string_view stat) {
    std::vector<std::string_view> fields;
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) {
        return fields;
    }
    auto rest = stat.substr(close + 1);
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    return fields;
}

// Field numbers of /proc/<pid>/stat, counted from 1 as proc(5) does; the list starts at field 3.
constexpr std::size_t startTimeField = 22;

std::optional<std::uint64_t> statNumber(const std::vector<std::string_view>& fields, std::size_t field) {
    if (fields.size() <= field - 3) {
        return std::nullopt;
    }
    return parseNumber<std::uint64_t>(fields[field - 3]);
}

// How many threads are tried for the executable of a process whose main thread has exited.
constexpr int maximumThreadsTried = 64;

// The link to the executable a process runs, relative to its /proc folder: "exe", or when the main thread
// has exited (its "exe" no longer reads) that of a living thread, "task/<tid>/exe".
std::string executableLink(int folder) {
    char target[8];
    if (::readlinkat(folder, "exe", target, sizeof target) > 0 || errno != ENOENT) {
        return "exe";
    }
    const int tasks = ::openat(folder, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) {
        return "exe";
    }
    DIR* entries = ::fdopendir(tasks);
    if (entries == nullptr) {
        ::close(tasks);
        return "exe";
    }
    std::string found = "exe";
    int tried = 0;
    while (const dirent* entry = ::readdir(entries)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || ++tried > maximumThreadsTried) {
            if (tried > maximumThreadsTried) {
                break;
            }
            continue;
        }
        const std::string link = std::string("task/") + entry->d_name + "/exe";
        if (::readlinkat(folder, link.c_str(), target, sizeof target) > 0) {
            found = link;
            break;
        }
    }
    ::closedir(entries);
    return found;
}

std::uint64_t executableInode(int folder) {
    struct stat status {};
    const std::string link = executableLink(folder);
    return ::fstatat(folder, link.c_str(), &status, 0) == 0 ? static_cast<std::uint64_t>(status.st_ino) : 0;
}

} // namespace

std::optional<std::uint64_t> startTime(int processFolder) {
    const auto stat = readProcessFile(processFolder, "stat");
    if (!stat) {
        return std::nullopt;
    }
    return statNumber(statFields(*stat), startTimeField);
}

std::optional<std::string> readProcessFile(int processFolder, const char* name) {
    FileDescriptor file(::openat(processFolder, name, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return std::nullopt;
    }
    const auto bytes = files::readAtMost(file.get(), 64 * 1024);
    if (!bytes) {
        return std::nullopt;
    }
    return std::string(bytes->begin(), bytes->end());
}

FileDescriptor openProcessFolder(pid_t pid) {
    if (pid <= 0) {
        return FileDescriptor();
    }
    const auto path = "/proc/" + std::to_string(pid);
    return FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::uint32_t pidVersion(std::uint64_t startTime, std::uint64_t inode) {
    return static_cast<std::uint32_t>(startTime ^ inode ^ (inode >> 32));
}

std::optional<std::uint32_t> pidVersion(int processFolder) {
    const auto inode = executableInode(processFolder);
    const auto started = startTime(processFolder);
    if (!started) {
        return std::nullopt;
    }
    return pidVersion(*started, inode);
}

Outcome<RunningExecutable> openRunningExecutable(int processFolder) {
    RunningExecutable executable;
    // Opened through the process, never by its path, and without waiting: a file under a lease, a lock or a
    // FIFO cannot hold the caller up.
    const std::string linkName = executableLink(processFolder);
    executable.file = FileDescriptor(::openat(processFolder, linkName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!executable.file.valid()) {
        return Outcome<RunningExecutable>::failure(errno == ESRCH || errno == ENOENT ? Status::noSuchGuest
                                                                                     : Status::readFailed);
    }
    std::array<char, 4096> link{};
    const auto length = ::readlinkat(processFolder, linkName.c_str(), link.data(), link.size());
    struct stat status {};
    if (length <= 0 || static_cast<std::size_t>(length) >= link.size() ||
        ::fstat(executable.file.get(), &status) != 0) {
        return Outcome<RunningExecutable>::failure(Status::readFailed);
    }
    std::string path(link.data(), static_cast<std::size_t>(length));
    // The kernel marks an unlinked executable's link text; the link count says so for certain.
    constexpr std::string_view deletedMark = " (deleted)";
    executable.deleted = status.st_nlink == 0;
    if (executable.deleted && path.ends_with(deletedMark)) {
        path.resize(path.size() - deletedMark.size());
    }
    executable.path = path;
    executable.localPath = localPath(processFolder, executable.file.get(), executable.path, executable.deleted);
    executable.loader = isDynamicLoader(status, executable.localPath);
    return {Status::success, std::move(executable)};
}

Outcome<TokenProcess> openTokenProcess(const AuditToken& token, const std::optional<ExecutableFile>& runs) {
    TokenProcess process;
    process.folder = openProcessFolder(static_cast<pid_t>(token.pid()));
    if (token.pid() == 0 || token.pid() > static_cast<std::uint32_t>(INT32_MAX) || !process.folder.valid()) {
        return Outcome<TokenProcess>::failure(Status::noSuchGuest);
    }
    auto executable = openRunningExecutable(process.folder.get());
    if (!executable) {
        return Outcome<TokenProcess>::failure(executable.status);
    }
    // The version is taken from the file just opened, so the file is the one the token names.
    struct stat status {};
    const auto started = startTime(process.folder.get());
    if (::fstat(executable.value->file.get(), &status) != 0 || !started ||
        pidVersion(*started, static_cast<std::uint64_t>(status.st_ino)) != token.pidVersion()) {
        return Outcome<TokenProcess>::failure(Status::noSuchGuest);
    }
    // The version holds the inode number alone: a file of another file system with that number is another
    // program.
    if (runs && *runs != files::identityOf(status)) {
        return Outcome<TokenProcess>::failure(Status::noSuchGuest);
    }
    if (executable.value->loader) {
        return Outcome<TokenProcess>::failure(Status::programUnknown);
    }
    process.executable = std::move(*executable.value);
    return {Status::success, std::move(process)};
}

Outcome<TokenProcess> openRecordedProgram(const AuditToken& token, const ExecutableFile& runs) {
    const auto failed = [] { return Outcome<TokenProcess>::failure(Status::noSuchGuest); };
    const auto recorded = recordedProgram(token, runs);
    if (!recorded || recorded->file != runs || !recorded->path.is_absolute()) {
        return failed();
    }
    // Found by the path it was exec'd by, here: it is that very file only when it has its identity and has not
    // changed since (a file made since may have been given a freed inode number). The path is the process's
    // to change once it has gone: what it leads to is only looked at (a device opened could act) until it is
    // known to be that file, then opened for reading without waiting.
    const FileDescriptor found(::open(recorded->path.c_str(), O_PATH | O_CLOEXEC));
    struct stat status {};
    if (!found.valid() || ::fstat(found.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        files::identityOf(status) != runs || files::changeTimeOf(found.get()) != recorded->changed) {
        return failed();
    }
    const FileDescriptor self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto foundLink = "fd/" + std::to_string(found.get());
    TokenProcess process;
    RunningExecutable& executable = process.executable;
    executable.file = FileDescriptor(
        self.valid() ? ::openat(self.get(), foundLink.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1);
    if (!executable.file.valid() || files::identityOf(executable.file.get()) != runs) {
        return failed();
    }
    // Named by where it lies here: the kernel's name of the file found, in this process's view.
    std::array<char, 4096> link{};
    const auto length = ::readlinkat(self.get(), foundLink.c_str(), link.data(), link.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) {
        return failed();
    }
    executable.path = std::string(link.data(), static_cast<std::size_t>(length));
    executable.localPath = localPath(self.get(), executable.file.get(), executable.path, false);
    executable.loader = isDynamicLoader(status, executable.localPath);
    if (executable.loader) {
        return Outcome<TokenProcess>::failure(Status::programUnknown);
    }
    return {Status::success, std::move(process)};
}

} // namespace halvern::codesign::detail
