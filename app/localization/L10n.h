#pragma once

#include "app/localization/HalvernLanguage.h"

#include <concepts>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Every text the application shows, in the interface language. There are no symbolic keys: a call
// site passes the phrase itself, in English or in Russian, and shows what `lookup` gives back,
// filled by `format` with the values of the text ("{0}", "{1}", ...). Everything here may be called
// from any thread.
namespace halvern::L10n {

// The standard defaults key of the chosen language: "en" or "ru".
inline constexpr const char* interfaceLanguageKey = "halvern.interfaceLanguage";

// The process's interface language behind a lock held for the single read or write.
class State {
public:
    // The one state of the process, the language every lookup reads: English until the app's language
    // setting gives it the stored one.
    static State& shared();

    // The language that the text stored under interfaceLanguageKey names: Russian when it is exactly
    // "ru", English for anything else (another text, another type, nothing). The system's own languages
    // are not consulted.
    static HalvernLanguage storedLanguage(const std::optional<std::string>& stored);

    explicit State(HalvernLanguage language) : current(language) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    HalvernLanguage language() const;
    // Only the language setting changes it.
    void setLanguage(HalvernLanguage language);

private:
    mutable std::mutex lock;
    HalvernLanguage current; // behind lock
};

// The language of State::shared().
HalvernLanguage currentLanguage();

// The phrase's wording in the current language when the catalogue holds the phrase under this
// wording, else the phrase unchanged.
std::string lookup(std::string_view phrase);

// The text with each placeholder "{N}" (N one or more ASCII digits) replaced by argument N, left to
// right. A placeholder whose number is not below the number of arguments (or does not fit a signed
// 64-bit integer) stays as written; with no arguments the text comes back unchanged. Arguments are
// inserted as they are: a "{1}" inside one stays literal.
std::string format(std::string_view text, const std::vector<std::string>& arguments);

// lookup, then format: how a call site shows a phrase.
std::string text(std::string_view phrase, const std::vector<std::string>& arguments = {});

// A phrase whose literal has values in it: each value becomes the placeholder of its position in
// the key and its text an argument. "Подробности: " and a name give the key "Подробности: {0}".
class Phrase {
public:
    Phrase& appendLiteral(std::string_view literal);
    Phrase& appendLocalizedArgument(std::string_view value);
    template <std::integral Integer>
    requires(!std::same_as<Integer, bool> && !std::same_as<Integer, char>) Phrase& appendLocalizedArgument(
        Integer value) {
        return appendLocalizedArgument(std::string_view(std::to_string(value)));
    }

    const std::string& key() const { return phraseKey; }
    const std::vector<std::string>& arguments() const { return phraseArguments; }

    // The key looked up and filled with the arguments.
    std::string text() const;

private:
    std::string phraseKey;
    std::vector<std::string> phraseArguments;
};

// A unit's abbreviation in the interface language: "B", "KB", "MB", "GB", "TB" and "PB" have
// Russian names; any other text, and every text in English, comes back unchanged.
std::string unitName(std::string_view unit);

// The number with at most `maximumFractionDigits` and at least `minimumFractionDigits` fraction
// digits, rounded half to even, without grouping, with the decimal separator of the interface
// language's locale (en_US or ru_RU).
std::string formatNumber(double value, int maximumFractionDigits, int minimumFractionDigits);

// A byte count in decimal units: from 10^9 bytes in GB, TB or PB with three fraction digits, below
// in KB (under 1,000,000 bytes) or MB with at most one. A negative count is shown as 0 KB.
std::string formatByteCount(std::int64_t bytes);

} // namespace halvern::L10n
