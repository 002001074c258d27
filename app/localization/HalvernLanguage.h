#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace halvern {

// The interface language, in the order the languages are listed.
enum class HalvernLanguage { english, russian };

inline constexpr std::array<HalvernLanguage, 2> allHalvernLanguages{HalvernLanguage::english,
                                                                    HalvernLanguage::russian};

// "en" and "ru".
std::string_view toText(HalvernLanguage language);
// Exactly "en" or "ru"; any other text is no language.
std::optional<HalvernLanguage> halvernLanguageFromText(std::string_view text);

} // namespace halvern
