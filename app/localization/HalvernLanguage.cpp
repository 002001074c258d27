/*
 * Converts each interface language to its two-letter code and back, so a language can be stored as
 * text.
 */
#include "app/localization/HalvernLanguage.h"

namespace halvern {

std::string_view toText(HalvernLanguage language) {
    return language == HalvernLanguage::russian ? "ru" : "en";
}

std::optional<HalvernLanguage> halvernLanguageFromText(std::string_view text) {
    if (text == "en") {
        return HalvernLanguage::english;
    }
    if (text == "ru") {
        return HalvernLanguage::russian;
    }
    // Case matters: "EN" or "en-US" gives no language.
    return std::nullopt;
}

} // namespace halvern
