/*
 * Answers task-level queries about the live process an audit token names. Task stores only the
 * token, and each query reopens the matching process, so one that exited or was replaced after
 * createWithAuditToken yields nothing. signingIdentifier reads the appended signature unverified;
 * statusWord examines the running executable, with its bundle when the signature names one and a
 * local path reaches it, and turns the result into status bits.
 */
#include "platform/codesign/Task.h"

#include "platform/codesign/SignatureBlock.h"
#include "platform/codesign/detail/Examination.h"
#include "platform/codesign/detail/Process.h"

namespace halvern::codesign {

std::optional<Task> Task::createWithAuditToken(const AuditToken& token) {
    // The opened process only proves the token live; it is dropped here and reopened at each
    // query.
    if (!detail::openTokenProcess(token)) {
        return std::nullopt;
    }
    return Task(token);
}

std::optional<std::string> Task::signingIdentifier() const {
    const auto process = detail::openTokenProcess(token);
    if (!process) {
        return std::nullopt;
    }
    const auto signature = readAppendedSignature(process->executable.file.get());
    if (!signature) {
        return std::nullopt;
    }
    return signature->block.identifier;
}

std::optional<std::uint32_t> statusWord(const AuditToken& token) {
    const auto process = detail::openTokenProcess(token);
    if (!process) {
        return std::nullopt;
    }
    const auto& executable = process->executable;
    const auto signature = readAppendedSignature(executable.file.get());
    const auto bundle = signature && executable.localPath
                            ? detail::bundleOfExecutable(*executable.localPath, signature->block)
                            : std::nullopt;
    // A deleted or replaced executable is not valid: its bytes need no hashing.
    const auto examination =
        detail::examine(executable.file.get(), bundle,
                        executable.deleted ? ValidityFlags::doNotValidateExecutable : ValidityFlags::none);
    // The bits are set independently: valid platform code gives 0x04000001, while a deleted
    // executable with a platform anchor gives 0x04000000.
    std::uint32_t status = 0;
    if (examination.validity == Status::success && !executable.deleted) {
        status |= statusValid;
    }
    if (examination.anchor == Anchor::platform) {
        status |= statusPlatformBinary;
    }
    return status;
}

} // namespace halvern::codesign
