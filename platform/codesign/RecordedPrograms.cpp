/*
 * Holds one process-wide program source under a mutex; installing swaps it in and returns a handle
 * whose release uninstalls it, while lookups copy the pointer under the lock and call the source
 * outside it.
 */
#include "platform/codesign/RecordedPrograms.h"

#include <mutex>

namespace halvern::codesign {
namespace {

std::mutex sourceLock;
std::shared_ptr<const RecordedProgramSource> installed; // behind sourceLock

} // namespace

std::shared_ptr<void> installRecordedProgramSource(RecordedProgramSource source) {
    auto shared = std::make_shared<const RecordedProgramSource>(std::move(source));
    {
        const std::lock_guard guard(sourceLock);
        installed = shared;
    }
    // Resets only if no later install replaced this source, so releasing an older handle keeps the
    // newer source in place.
    return std::shared_ptr<void>(nullptr, [shared](void*) {
        const std::lock_guard guard(sourceLock);
        if (installed == shared) {
            installed.reset();
        }
    });
}

std::optional<RecordedProgram> recordedProgram(const AuditToken& token, const ExecutableFile& runs) {
    std::shared_ptr<const RecordedProgramSource> source;
    {
        const std::lock_guard guard(sourceLock);
        source = installed;
    }
    return source && *source ? (*source)(token, runs) : std::nullopt;
}

} // namespace halvern::codesign
