#pragma once

#include "platform/codesign/Status.h"

#include <filesystem>
#include <optional>
#include <string>

namespace halvern {

// Why a process could not be identified: the step of the lookup that failed, the status it failed with (when
// one), and the program the process runs as the process's own view of the files names it (when it could be
// read; the process chooses that path, so it is told, never trusted).
struct IdentityLookupFailure {
    enum class Stage {
        auditToken,         // the token is not one
        guest,              // no process the token names could be held
        staticCode,         // the code the process runs could not be found here
        signingInformation, // the code's signature or file could not be read
    };
    Stage stage = Stage::guest;
    std::optional<codesign::Status> status;
    std::optional<std::filesystem::path> program;

    // The stage and status as one short code, e.g. "static-code:-67015".
    std::string code() const;
    // The reason in words, e.g. "no such file in the filter's view of the files".
    std::string reason() const;

    bool operator==(const IdentityLookupFailure&) const = default;
};

} // namespace halvern
