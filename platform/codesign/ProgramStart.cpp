#include "platform/codesign/ProgramStart.h"

#include "platform/codesign/detail/Process.h"

#include <cstring>
#include <elf.h>
#include <sys/auxv.h>

namespace halvern::codesign {

std::optional<ProgramStart> programStartInAuxiliaryVector(std::span<const std::byte> vector) {
    using Word = unsigned long; // the process's word: 64-bit here, as every program the helper serves
    constexpr std::size_t pairSize = 2 * sizeof(Word);
    std::optional<Word> secure;
    std::optional<Word> group;
    std::optional<Word> effectiveGroup;
    for (std::size_t at = 0; at + pairSize <= vector.size(); at += pairSize) {
        Word type = 0;
        Word value = 0;
        std::memcpy(&type, vector.data() + at, sizeof type);
        std::memcpy(&value, vector.data() + at + sizeof type, sizeof value);
        switch (type) {
        case AT_NULL:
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

ProgramStart ownProgramStart() {
    return ProgramStart{::getauxval(AT_SECURE) != 0, static_cast<gid_t>(::getauxval(AT_GID)),
                        static_cast<gid_t>(::getauxval(AT_EGID))};
}

bool isSetGroupIdProgram(const struct stat& program) {
    constexpr mode_t setgidProgram = S_ISGID | S_IXGRP;
    return (program.st_mode & setgidProgram) == setgidProgram;
}

bool startGaveProgramGroup(const ProgramStart& start, const struct stat& program) {
    return isSetGroupIdProgram(program) && start.effectiveGroup == program.st_gid &&
           start.group != start.effectiveGroup;
}

std::optional<bool> startedInSecureExecution(int processFolder) {
    const auto start = programStart(processFolder);
    if (!start) {
        return std::nullopt;
    }
    return start->secureExecution;
}

} // namespace halvern::codesign
