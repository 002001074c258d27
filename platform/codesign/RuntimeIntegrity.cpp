#include "platform/codesign/RuntimeIntegrity.h"

#include "platform/codesign/detail/FileDescriptor.h"
#include "platform/codesign/detail/Process.h"
#include "platform/files/FileIdentity.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <compare>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace halvern::codesign {
namespace {

// A process's smaps hold a header line and about twenty lines of figures per mapping, about 1.2 KiB; the
// kernel's default limit of 65,530 mappings stays under this. Its maps hold the header lines alone.
constexpr std::size_t largestSmaps = 96 * 1024 * 1024;
constexpr std::size_t largestMaps = 16 * 1024 * 1024;

// How many process instances the code check remembers; past it, it forgets them all.
constexpr std::size_t rememberedInstancesCapacity = 256;

// Executable memory that is no file's but the kernel's own making: no process puts its code there.
constexpr std::string_view kernelCodeMappings[] = {"[vdso]", "[vsyscall]", "[uprobes]"};

bool writableByOthers(const struct stat& status) {
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

template <typename Number>
std::optional<Number> parseNumber(std::string_view text, int base) {
    Number value{};
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The next field of a maps line, separated by spaces.
std::string_view nextField(std::string_view& rest) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    const auto field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return field;
}

// A mapping of code: its device, inode (0 for memory that is no file's) and the path the kernel shows for it.
struct MappedFile {
    unsigned major = 0;
    unsigned minor = 0;
    ino_t inode = 0;
    std::string_view path;
};

// The executable mapping described by one header line of smaps ("start-end perms offset major:minor inode
// path"); nothing for other mappings. `malformed` is set when the line cannot be read.
std::optional<MappedFile> executableMapping(std::string_view line, bool& malformed) {
    auto rest = line;
    nextField(rest); // addresses
    const auto permissions = nextField(rest);
    nextField(rest); // offset
    const auto device = nextField(rest);
    const auto inodeText = nextField(rest);
    if (permissions.size() != 4 || device.empty() || inodeText.empty()) {
        malformed = true;
        return std::nullopt;
    }
    if (permissions[2] != 'x') {
        return std::nullopt;
    }
    const auto inode = parseNumber<ino_t>(inodeText, 10);
    const auto colon = device.find(':');
    const auto major =
        colon == std::string_view::npos ? std::nullopt : parseNumber<unsigned>(device.substr(0, colon), 16);
    const auto minor =
        colon == std::string_view::npos ? std::nullopt : parseNumber<unsigned>(device.substr(colon + 1), 16);
    if (!inode || !major || !minor) {
        malformed = true;
        return std::nullopt;
    }
    const auto pathStart = rest.find_first_not_of(' ');
    return MappedFile{*major, *minor, *inode,
                      pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart)};
}

// Whether the mapping maps the open file `file`: maps name a file by its file system's superblock device, which
// on btrfs is not the device stat() gives.
bool maps(const MappedFile& mapped, int file, int processFolder = -1) {
    return files::isMappedFile(makedev(mapped.major, mapped.minor), mapped.inode, file, processFolder);
}

// Whether the mapped file is a library only root can have installed: a regular file at a root-protected
// path that is still the very file mapped.
bool isProtectedLibrary(const MappedFile& mapped) {
    // A path the kernel marks deleted no longer names the mapped file; relative or pseudo paths
    // ("/memfd:...", "[...]") name no protected file either.
    if (mapped.path.empty() || mapped.path.front() != '/' || mapped.path.ends_with(" (deleted)")) {
        return false;
    }
    const std::string path(mapped.path);
    const auto status = statOfRootProtectedPath(path);
    if (!status || !S_ISREG(status->st_mode) || writableByOthers(*status)) {
        return false;
    }
    // The file opened is the one found protected there (a link put in its place since opens nothing).
    const detail::FileDescriptor opened(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return opened.valid() && files::identityOf(opened.get()) == files::identityOf(*status) &&
           maps(mapped, opened.get());
}

// The lines of a process's smaps or maps, read a block at a time up to a bound.
class ProcessFileLines {
public:
    ProcessFileLines(int descriptor, std::size_t largest) : descriptor(descriptor), largest(largest) {}

    // The next line without its end; nothing at the end of the file, after a failed read or past the bound.
    std::optional<std::string_view> next() {
        for (;;) {
            const auto end = buffer.find('\n', consumed);
            if (end != std::string::npos) {
                const std::string_view line(buffer.data() + consumed, end - consumed);
                consumed = end + 1;
                return line;
            }
            buffer.erase(0, consumed);
            consumed = 0;
            if (ended || !fill()) {
                return std::nullopt;
            }
        }
    }

    // Whether the file was read to its end (not cut short by a failure or the bound).
    bool readWhole() const { return ended && !failed; }

private:
    bool fill() {
        char block[65536];
        for (;;) {
            const auto count = ::read(descriptor, block, sizeof block);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count < 0 || total + static_cast<std::size_t>(std::max<ssize_t>(count, 0)) > largest) {
                failed = ended = true;
                return false;
            }
            if (count == 0) {
                ended = true;
                return false;
            }
            total += static_cast<std::size_t>(count);
            buffer.append(block, static_cast<std::size_t>(count));
            return true;
        }
    }

    const int descriptor;
    const std::size_t largest;
    std::string buffer;
    std::size_t consumed = 0;
    std::size_t total = 0;
    bool ended = false;
    bool failed = false;
};

// Whether an smaps line is one of a mapping's figures ("Rss:   12 kB", "VmFlags: rd ex") rather than the
// header line of the next mapping.
bool isFigure(std::string_view line) {
    const auto end = line.find(' ');
    return end != std::string_view::npos && end > 0 && line[end - 1] == ':';
}

// Whether a figure's value ("      0 kB") is zero.
bool reportsZero(std::string_view value) {
    auto rest = value;
    return nextField(rest) == "0";
}

// A process instance: its pid and start time (kept by an exec) and the file it runs (which an exec changes).
struct CheckedInstance {
    pid_t pid = 0;
    std::uint64_t startTime = 0;
    dev_t device = 0;
    ino_t inode = 0;

    auto operator<=>(const CheckedInstance&) const = default;
};

// Instances found to run only signed code, with their executable mappings then.
std::mutex checkedInstancesLock;
std::map<CheckedInstance, std::string> checkedInstances; // guarded by checkedInstancesLock

} // namespace

bool makeProcessNonDumpable() {
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

std::optional<struct stat> statOfRootProtectedPath(const std::filesystem::path& path) {
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    std::filesystem::path current = "/";
    struct stat status {};
    if (::lstat(current.c_str(), &status) != 0) {
        return std::nullopt;
    }
    for (const auto& component : path.relative_path()) {
        // The folder reached so far must keep what is below it as root left it.
        if (!S_ISDIR(status.st_mode) || status.st_uid != 0 ||
            (writableByOthers(status) && (status.st_mode & S_ISVTX) == 0)) {
            return std::nullopt;
        }
        if (component.empty() || component == "." || component == "..") {
            return std::nullopt;
        }
        current /= component;
        if (::lstat(current.c_str(), &status) != 0 || S_ISLNK(status.st_mode) || status.st_uid != 0) {
            return std::nullopt;
        }
    }
    if (!S_ISSOCK(status.st_mode) && writableByOthers(status)) {
        return std::nullopt;
    }
    return status;
}

bool runsOnlySignedCode(int processFolder, const struct stat& executable) {
    detail::FileDescriptor smaps(::openat(processFolder, "smaps", O_RDONLY | O_CLOEXEC));
    // The main executable as the process runs it, to know the mappings of it by.
    const detail::FileDescriptor running(::openat(processFolder, "exe", O_PATH | O_CLOEXEC));
    if (!smaps.valid() || !running.valid() || files::identityOf(running.get()) != files::identityOf(executable)) {
        return false;
    }
    ProcessFileLines lines(smaps.get(), largestSmaps);
    // A library is mapped in several pieces; judge each file once.
    std::map<std::pair<dev_t, ino_t>, bool> judged;
    bool inCode = false; // the figures read belong to an executable mapping
    while (const auto line = lines.next()) {
        if (isFigure(*line)) {
            // Pages of code written since they were mapped (copy-on-write) hold code no file covers.
            if (inCode && line->starts_with("Anonymous:") && !reportsZero(line->substr(10))) {
                return false;
            }
            continue;
        }
        bool malformed = false;
        const auto mapped = executableMapping(*line, malformed);
        if (malformed) {
            return false;
        }
        inCode = mapped.has_value();
        if (!mapped || maps(*mapped, running.get(), processFolder)) {
            continue;
        }
        if (mapped->inode == 0) {
            // Executable memory that is no file's: code written at run time (injected, or a just-in-time
            // compiler's), unless the kernel made it.
            if (std::find(std::begin(kernelCodeMappings), std::end(kernelCodeMappings), mapped->path) ==
                std::end(kernelCodeMappings)) {
                return false;
            }
            continue;
        }
        const auto key = std::make_pair(makedev(mapped->major, mapped->minor), mapped->inode);
        auto found = judged.find(key);
        if (found == judged.end()) {
            found = judged.emplace(key, isProtectedLibrary(*mapped)).first;
        }
        if (!found->second) {
            return false;
        }
    }
    return lines.readWhole();
}

std::optional<std::string> executableMappings(int processFolder) {
    detail::FileDescriptor maps(::openat(processFolder, "maps", O_RDONLY | O_CLOEXEC));
    if (!maps.valid()) {
        return std::nullopt;
    }
    ProcessFileLines lines(maps.get(), largestMaps);
    std::string found;
    while (const auto line = lines.next()) {
        bool malformed = false;
        const auto mapped = executableMapping(*line, malformed);
        if (malformed) {
            return std::nullopt;
        }
        if (mapped) {
            found.append(*line).push_back('\n');
        }
    }
    if (!lines.readWhole()) {
        return std::nullopt;
    }
    return found;
}

bool runsOnlySignedCodeSinceChecked(pid_t pid, int processFolder, const struct stat& executable) {
    const auto started = detail::startTime(processFolder);
    const auto mappings = executableMappings(processFolder);
    // Only root can write into a process its user may not trace. Others are looked at in full every time.
    if (!started || !mappings || mayBeTracedByItsUser(processFolder)) {
        return runsOnlySignedCode(processFolder, executable);
    }
    const CheckedInstance instance{pid, *started, executable.st_dev, executable.st_ino};
    {
        const std::lock_guard guard(checkedInstancesLock);
        const auto found = checkedInstances.find(instance);
        if (found != checkedInstances.end() && found->second == *mappings) {
            return true;
        }
    }
    const bool passes = runsOnlySignedCode(processFolder, executable);
    // Remembered only when nothing was mapped while it was looked at; an instance that fails is forgotten, so
    // that mappings it passed with before, when they come back, are looked at in full again.
    const bool unchanged = passes && executableMappings(processFolder) == mappings;
    const std::lock_guard guard(checkedInstancesLock);
    if (!unchanged) {
        checkedInstances.erase(instance);
        return passes;
    }
    if (checkedInstances.size() >= rememberedInstancesCapacity) {
        checkedInstances.clear();
    }
    checkedInstances.insert_or_assign(instance, *mappings);
    return true;
}

bool mayBeTracedByItsUser(int processFolder) {
    // The kernel gives a process's files to root once it is not dumpable (or runs as root); the folder
    // itself keeps its user's name.
    struct stat status {};
    return ::fstatat(processFolder, "status", &status, 0) != 0 || status.st_uid != 0;
}

bool isTraced(int processFolder) {
    const auto status = detail::readProcessFile(processFolder, "status");
    if (!status) {
        return true;
    }
    const std::string_view text(*status);
    constexpr std::string_view label = "\nTracerPid:";
    const auto at = text.find(label);
    if (at == std::string_view::npos) {
        return true;
    }
    auto rest = text.substr(at + label.size());
    rest = rest.substr(0, rest.find('\n'));
    const auto begin = rest.find_first_not_of(" \t");
    const auto tracer =
        begin == std::string_view::npos ? std::nullopt : parseNumber<long>(rest.substr(begin), 10);
    return !tracer || *tracer != 0;
}

} // namespace halvern::codesign
