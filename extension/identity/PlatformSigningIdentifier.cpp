#include "extension/identity/PlatformSigningIdentifier.h"

#include "platform/codesign/AuditToken.h"
#include "platform/codesign/Task.h"
#include "foundation/Text.h"

namespace halvern {
namespace {

constexpr std::uint32_t validPlatformBinary = codesign::statusValid | codesign::statusPlatformBinary;
constexpr std::size_t longestIdentifier = 1024; // UTF-16 code units

} // namespace

std::optional<std::string> copyApplePlatformSigningIdentifier(std::span<const std::uint8_t> auditToken) {
    const auto token = codesign::AuditToken::fromBytes(auditToken);
    if (!token) {
        return std::nullopt;
    }
    // The pid field read as a signed process identifier, as the platform reads it.
    if (static_cast<std::int32_t>(token->pid()) < 1) {
        return std::nullopt;
    }
    // The status query is pinned to the instance the token names.
    const auto status = codesign::statusWord(*token);
    if (!status || (*status & validPlatformBinary) != validPlatformBinary) {
        return std::nullopt;
    }
    const auto task = codesign::Task::createWithAuditToken(*token);
    if (!task) {
        return std::nullopt;
    }
    auto identifier = task->signingIdentifier();
    if (!identifier || identifier->empty() || text::utf16Length(*identifier) > longestIdentifier) {
        return std::nullopt;
    }
    return identifier;
}

} // namespace halvern
