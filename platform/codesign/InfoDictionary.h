#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvern::codesign {

// The top level of an Info.plist dictionary, as far as code signing needs it: how many entries it
// has and which of them are texts.
struct InfoDictionary {
    // Info.plists are small; a bundle's is sealed into its signature whole.
    static constexpr std::size_t maximumLength = 1024 * 1024;

    std::size_t count = 0;
    std::map<std::string, std::string, std::less<>> texts;

    std::optional<std::string> text(std::string_view key) const;

    // Reads an XML or binary property list; nothing unless its root is a dictionary.
    static std::optional<InfoDictionary> read(std::span<const std::uint8_t> bytes);
};

} // namespace halvern::codesign
