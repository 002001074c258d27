/*
 * Remembers identity answers per program so a later process of the same program skips reading and
 * checking its code. `programOf` builds the key from the file version, path, mount and the token's
 * credentials, or refuses when the answer might change under it. `find` reads the cache under
 * `lock`, then re-asks every confirmed owner the original lookup consulted. `remember` stores the
 * answer with those consultations.
 */
#include "extension/identity/ProgramIdentityMemory.h"

#include "foundation/Text.h"

#include <filesystem>

namespace halvern {
namespace {

// Whether the path (one without symbolic links) may lie in an application bundle, or is laid out as a bundle's
// main executable: who owns such a program depends on the bundle's files as well as its own.
bool liesInBundle(const std::filesystem::path& path) {
    // Any path component ending in ".app", in any case, counts, e.g.
    // "/Applications/Tool.APP/bin/x".
    for (const auto& component : path) {
        if (text::lowercased(component.extension().string()) == ".app") {
            return true;
        }
    }
    // A ".../Contents/MacOS/name" layout counts even with no ".app" directory above it.
    const auto folder = path.parent_path();
    return folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents";
}

} // namespace

std::size_t ProgramIdentityMemory::ProgramHash::operator()(const Program& program) const {
    std::uint64_t hash = std::hash<std::string>()(program.path);
    // Each field is xored in and then multiplied. Each real ID fills the high 32 bits of its word
    // and the effective ID fills the low 32, so swapped real and effective IDs hash differently.
    for (const std::uint64_t part :
         {program.file.file.device, program.file.file.inode, static_cast<std::uint64_t>(program.file.changed.seconds),
          std::uint64_t{program.file.changed.nanoseconds}, program.mount,
          std::uint64_t{program.realUserId} << 32 | program.effectiveUserId,
          std::uint64_t{program.realGroupId} << 32 | program.effectiveGroupId}) {
        hash = (hash ^ part) * 0x100000001b3ULL;
    }
    return static_cast<std::size_t>(hash ^ (hash >> 29) ^ std::hash<std::string>()(program.file.volume));
}

std::optional<ProgramIdentityMemory::Program>
ProgramIdentityMemory::programOf(const codesign::Code& guest, const codesign::AuditToken& token, double wallNow) {
    const auto version = guest.executableVersion();
    const auto location = guest.executableLocation();
    // A mount without set-user-ID, or an unreadable version or location, leaves the program
    // unremembered.
    if (!version || !location || !location->runsSetUserId || liesInBundle(location->path)) {
        return std::nullopt;
    }
    const double changed =
        static_cast<double>(version->changed.seconds) + static_cast<double>(version->changed.nanoseconds) / 1e9;
    // Written as a negated comparison, so a NaN time also refuses. Example: changed 100.5, wallNow
    // 102.4 gives 102.5 < 102.4, which is false, so nothing is remembered.
    if (!(changed + settlingTime < wallNow)) {
        return std::nullopt; // changed just now, or in what is still the future here
    }
    return Program{*version,
                   location->path.string(),
                   location->mount,
                   token.realUserId(),
                   token.effectiveUserId(),
                   token.realGroupId(),
                   token.effectiveGroupId()};
}

std::optional<ProcessIdentityResolution> ProgramIdentityMemory::find(const Program& program,
                                                                     const ConfirmedOwnerLookup& confirmedOwner,
                                                                     double now, double referenceNow) {
    std::optional<Answer> answer;
    {
        const std::lock_guard guard(lock);
        // The lock covers only the cache read; the confirmed-owner callbacks below run without it.
        answer = answers.value(program, now);
    }
    if (!answer) {
        return std::nullopt;
    }
    for (const auto& [evidence, owner] : answer->consulted) {
        if ((confirmedOwner ? confirmedOwner(evidence) : std::nullopt) != owner) {
            return std::nullopt; // the user has confirmed another owner since: looked up anew
        }
    }
    // The remembered candidate's first and last observed times are both reset to now.
    if (auto& candidate = answer->resolution.ownershipCandidate) {
        candidate->firstObservedAt = referenceNow;
        candidate->lastObservedAt = referenceNow;
    }
    return std::move(answer->resolution);
}

void ProgramIdentityMemory::remember(const Program& program, const ProcessIdentityResolution& resolution,
                                     std::vector<Consulted> consulted, double now) {
    Answer answer{resolution, std::move(consulted)};
    answer.resolution.systemUnit.reset(); // the process's own, never its program's
    const std::lock_guard guard(lock);
    answers.insert(std::move(answer), program, lifetime, now);
}

std::size_t ProgramIdentityMemory::size() const {
    const std::lock_guard guard(lock);
    return answers.size();
}

} // namespace halvern
