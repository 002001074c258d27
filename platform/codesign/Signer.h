#pragma once

#include "platform/codesign/SigningKey.h"
#include "platform/codesign/Status.h"

#include <filesystem>
#include <optional>
#include <string>

namespace halvern::codesign {

// Who code is signed as.
struct SigningIdentity {
    std::string identifier;
    std::optional<std::string> teamIdentifier; // only with a key: ad hoc code has no team
};

// Signs the executable or application bundle at `path` as `identity`, with `key` or ad hoc when
// there is none. A bundle is signed through its main executable and its Info.plist is sealed into
// the signature. An existing signature is replaced. The file is rewritten by an atomic rename, so
// a running copy of the program is not disturbed.
Status signCode(const std::filesystem::path& path, const SigningIdentity& identity,
                const std::optional<SigningKey>& key);

} // namespace halvern::codesign
