#include "platform/codesign/RuntimeIntegrity.h"

#include "platform/codesign/detail/FileDescriptor.h"
#include "platform/codesign/detail/Process.h"
#include "platform/files/BoundedRead.h"

#include <charconv>
#include <fcntl.h>
#include <map>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/sysmacros.h>
#include <utility>

namespace halvern::codesign {
namespace {

// A process's maps hold one line per mapping, about 100 bytes each; the kernel's default limit of 65,530
// mappings stays under this.
constexpr std::size_t largestMaps = 8 * 1024 * 1024;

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

// A file mapped for execution: its device, inode and the path the kernel shows for it.
struct MappedFile {
    unsigned major = 0;
    unsigned minor = 0;
    ino_t inode = 0;
    std::string_view path;
};

// The executable mapping of a file described by one maps line ("start-end perms offset major:minor inode
// path"); nothing for other mappings. `malformed` is set when the line cannot be read.
std::optional<MappedFile> executableFileMapping(std::string_view line, bool& malformed) {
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
    if (*inode == 0) {
        return std::nullopt; // anonymous memory, [vdso] and the like: no file
    }
    const auto pathStart = rest.find_first_not_of(' ');
    return MappedFile{*major, *minor, *inode,
                      pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart)};
}

bool sameFile(const MappedFile& mapped, const struct stat& status) {
    return mapped.inode == status.st_ino && mapped.major == major(status.st_dev) &&
           mapped.minor == minor(status.st_dev);
}

// Whether the mapped file is a library only root can have installed: a regular file at a root-protected
// path that is still the very file mapped.
bool isProtectedLibrary(const MappedFile& mapped) {
    // A path the kernel marks deleted no longer names the mapped file; relative or pseudo paths
    // ("/memfd:...", "[...]") name no protected file either.
    if (mapped.path.empty() || mapped.path.front() != '/' || mapped.path.ends_with(" (deleted)")) {
        return false;
    }
    const auto status = statOfRootProtectedPath(std::string(mapped.path));
    return status && S_ISREG(status->st_mode) && !writableByOthers(*status) && sameFile(mapped, *status);
}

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
    detail::FileDescriptor maps(::openat(processFolder, "maps", O_RDONLY | O_CLOEXEC));
    if (!maps.valid()) {
        return false;
    }
    const auto bytes = files::readAtMost(maps.get(), largestMaps + 1);
    if (!bytes || bytes->size() > largestMaps) {
        return false;
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // A library is mapped in several pieces; judge each file once.
    std::map<std::pair<dev_t, ino_t>, bool> judged;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        const auto line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() : end + 1;
        bool malformed = false;
        const auto mapped = executableFileMapping(line, malformed);
        if (malformed) {
            return false;
        }
        if (!mapped || sameFile(*mapped, executable)) {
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
    return true;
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
