#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvern {

// A random (version 4) UUID. Its text is the 36-character 8-4-4-4-12 form in upper case;
// parsing accepts either letter case.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid random();
    static std::optional<Uuid> parse(std::string_view text);

    std::string text() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
};

} // namespace halvern

template <>
struct std::hash<halvern::Uuid> {
    std::size_t operator()(const halvern::Uuid& uuid) const noexcept;
};
