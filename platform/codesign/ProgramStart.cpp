/*
 * Reads the kernel's record of how a process's program was started and judges from it whether a
 * process began as an installed set-group-ID program. A peer's start comes from the bytes of its
 * /proc auxv file through programStart, which hands them to programStartInAuxiliaryVector; this
 * process's own start comes from getauxval. startFault takes its tests in a fixed order (user
 * namespace, secure execution, program group, connecting group) and returns the first that fails,
 * and startedAsInstalled is true only when none does. Namespace questions compare ns/user files by
 * device and inode, or fall back to the uid and gid maps.
 */
#include "platform/codesign/ProgramStart.h"

#include "platform/codesign/detail/FileDescriptor.h"
#include "platform/codesign/detail/Process.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace halvern::codesign {
namespace {

// The pidfd request for the process's user namespace (kernels from 6.11 on; Debian 12's headers lack it), and the
// number the kernel gives the initial user namespace, always.
constexpr unsigned long getUserNamespace = _IO(0xFF, 9);
constexpr ino_t initialUserNamespace = 0xEFFFFFFDU;

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the map file of this process (/proc/self/uid_map or gid_map) maps every number to itself.
bool ownMapIsWhole(const char* path) {
    // A single read of at most 256 bytes: a map with a second line leaves text after the first
    // newline, so mapsEveryNumberToItself refuses it. A failed open yields -1 and so false.
    const detail::FileDescriptor map(::open(path, O_RDONLY | O_CLOEXEC));
    char text[256];
    const auto count = map.valid() ? ::read(map.get(), text, sizeof text) : -1;
    return count > 0 && mapsEveryNumberToItself(std::string_view(text, static_cast<std::size_t>(count)));
}

} // namespace

std::optional<ProgramStart> programStartInAuxiliaryVector(std::span<const std::byte> vector) {
    using Word = unsigned long; // the process's word: 64-bit here, as every program the helper serves
    constexpr std::size_t pairSize = 2 * sizeof(Word);
    std::optional<Word> secure;
    std::optional<Word> group;
    std::optional<Word> effectiveGroup;
    // Pairs are 16 bytes with the 64-bit word, so 40 bytes give two pairs and the last 8 are
    // ignored. A vector with no AT_NULL pair falls out of the loop to nothing.
    for (std::size_t at = 0; at + pairSize <= vector.size(); at += pairSize) {
        Word type = 0;
        Word value = 0;
        std::memcpy(&type, vector.data() + at, sizeof type);
        std::memcpy(&value, vector.data() + at + sizeof type, sizeof value);
        switch (type) {
        case AT_NULL:
            // All three values must be present before the end marker. A type that appears twice
            // keeps its later value.
            if (!secure || !group || !effectiveGroup) {
                return std::nullopt;
            }
            return ProgramStart{*secure != 0, static_cast<gid_t>(*group), static_cast<gid_t>(*effectiveGroup)};
        case AT_SECURE:
            secure = value;
            break;
        case AT_GID:
            group = value;
            break;
        case AT_EGID:
            effectiveGroup = value;
            break;
        default:
            break;
        }
    }
    return std::nullopt; // cut short: no end marker
}

std::optional<ProgramStart> programStart(int processFolder) {
    const auto vector = detail::readProcessFile(processFolder, "auxv");
    if (!vector) {
        return std::nullopt;
    }
    return programStartInAuxiliaryVector(std::as_bytes(std::span(vector->data(), vector->size())));
}

// getauxval returns 0 for a type it lacks, so a missing AT_SECURE counts as not secure here.
ProgramStart ownProgramStart() {
    return ProgramStart{::getauxval(AT_SECURE) != 0, static_cast<gid_t>(::getauxval(AT_GID)),
                        static_cast<gid_t>(::getauxval(AT_EGID))};
}

bool isSetGroupIdProgram(const struct stat& program) {
    constexpr mode_t setgidProgram = S_ISGID | S_IXGRP;
    // Both bits are needed: mode 02755 passes, while 02745, with no group execute bit, does not.
    return (program.st_mode & setgidProgram) == setgidProgram;
}

bool startGaveProgramGroup(const ProgramStart& start, const struct stat& program) {
    // Equal groups prove nothing: a starter whose own group is already the file's group (50/50)
    // fails, while real 1000 with effective 50 on a file of group 50 passes.
    return isSetGroupIdProgram(program) && start.effectiveGroup == program.st_gid &&
           start.group != start.effectiveGroup;
}

std::optional<StartFault> startFault(const StartEvidence& evidence) {
    if (!evidence.sameUserNamespace) {
        return StartFault::otherUserNamespace;
    }
    if (!evidence.start || !evidence.start->secureExecution) {
        return StartFault::notSecureExecution;
    }
    if (!startGaveProgramGroup(*evidence.start, evidence.program)) {
        return StartFault::withoutProgramGroup;
    }
    // With no connection, no connecting group is given and this test is skipped.
    if (evidence.connectingGroup && *evidence.connectingGroup != evidence.program.st_gid) {
        return StartFault::connectedWithoutGroup;
    }
    return std::nullopt;
}

bool startedAsInstalled(const StartEvidence& evidence) {
    return !startFault(evidence);
}

bool sameUserNamespace(int processFolder) {
    struct stat theirs {};
    struct stat own {};
    return ::fstatat(processFolder, "ns/user", &theirs, 0) == 0 && ::stat("/proc/self/ns/user", &own) == 0 &&
           sameFile(theirs, own);
}

bool inInitialUserNamespace() {
    // If pidfd_open fails, the check falls through to the map test below.
    const detail::FileDescriptor self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    if (self.valid()) {
        const detail::FileDescriptor space(::ioctl(self.get(), getUserNamespace, 0));
        struct stat status {};
        if (space.valid()) {
            return ::fstat(space.get(), &status) == 0 && status.st_ino == initialUserNamespace;
        }
        // Any other error answers false rather than trusting the maps.
        if (errno != ENOTTY && errno != EINVAL && errno != EOPNOTSUPP) { // else: a kernel that cannot say so
            return false;
        }
    }
    return ownMapIsWhole("/proc/self/uid_map") && ownMapIsWhole("/proc/self/gid_map");
}

bool mapsEveryNumberToItself(std::string_view map) {
    // Three numbers (first inside, first outside, count), with the spaces the kernel pads them with.
    std::uint64_t numbers[3] = {};
    std::size_t at = 0;
    // Example: "         0          0 4294967295\n" parses to 0, 0 and 4294967295 and passes. The
    // 64-bit numbers keep a larger count from wrapping onto that value.
    for (auto& number : numbers) {
        at = map.find_first_not_of(' ', at);
        if (at == std::string_view::npos) {
            return false;
        }
        const auto parsed = std::from_chars(map.data() + at, map.data() + map.size(), number);
        if (parsed.ec != std::errc()) {
            return false;
        }
        at = static_cast<std::size_t>(parsed.ptr - map.data());
    }
    return map.substr(at) == "\n" && numbers[0] == 0 && numbers[1] == 0 && numbers[2] == 4294967295U;
}

std::optional<bool> startedInSecureExecution(int processFolder) {
    const auto start = programStart(processFolder);
    if (!start) {
        return std::nullopt;
    }
    return start->secureExecution;
}

} // namespace halvern::codesign
