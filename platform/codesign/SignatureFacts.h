#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvern::codesign {

// Which kind of trust-store key verified a signature.
enum class Anchor {
    none,      // ad hoc, unsigned, or signed by a key the trust store does not hold
    developer, // a key under <trust folder>/developer/<team>, of the team the signature names ("anchor apple
               // generic")
    platform,  // a key under <trust folder>/platform, the operating system's code ("anchor apple")
};

std::string_view toText(Anchor anchor);

// What a requirement is evaluated against.
struct SignatureFacts {
    std::string identifier;
    std::optional<std::string> teamIdentifier;
    Anchor anchor = Anchor::none;
};

} // namespace halvern::codesign
