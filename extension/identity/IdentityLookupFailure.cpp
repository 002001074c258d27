/*
 * Renders an identity lookup failure two ways: as a short code and as a sentence. Both switch on
 * the stage. The specific statuses get their own words, and any other status is added to the code
 * or described through codesign::describe.
 */
#include "extension/identity/IdentityLookupFailure.h"

#include <cstdint>

namespace halvern {

std::string IdentityLookupFailure::code() const {
    const auto withStatus = [this](std::string stageName) {
        if (status) {
            // The status is printed as a signed number, while a guest failure without a status
            // yields just "audit-guest".
            stageName += ":" + std::to_string(static_cast<std::int32_t>(*status));
        }
        return stageName;
    };
    switch (stage) {
    case Stage::auditToken:
        return "invalid-audit-token-size";
    case Stage::guest:
        return withStatus("audit-guest");
    case Stage::staticCode:
        return withStatus("static-code");
    case Stage::signingInformation:
        return "signing-information-unavailable";
    }
    // Reached only for a stage value outside the enumerators.
    return "unknown";
}

std::string IdentityLookupFailure::reason() const {
    using codesign::Status;
    switch (stage) {
    case Stage::auditToken:
        return "its audit token is malformed";
    case Stage::signingInformation:
        return "its signature cannot be read";
    case Stage::guest:
        if (status == Status::noSuchGuest) {
            return "the process ended or ran another program before it was looked up";
        }
        if (status == Status::programUnknown) {
            return "it runs a dynamic loader, which leaves the program it loaded untold";
        }
        break;
    case Stage::staticCode:
        if (status == Status::codeNotLocated) {
            // Typically a folder the filter's service does not see, or a file system of the process's own.
            return "no such file in the filter's view of the files";
        }
        break;
    }
    // Reached by guest and static-code failures whose status has no specific wording, and by a
    // stage value outside the enumerators.
    return status ? std::string(codesign::describe(*status)) : "unknown reason";
}

} // namespace halvern
