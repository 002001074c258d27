/*
 * Holds the process-wide interface language and turns phrases into shown text. Lookup reads the
 * current language under the state's lock, then takes that wording from the catalogue or returns
 * the phrase itself. Format fills the numbered placeholders. Phrase builds a key and its arguments
 * piece by piece and runs the same two steps.
 */
#include "app/localization/L10n.h"

#include "app/localization/PhraseCatalogue.h"

#include <limits>

namespace halvern::L10n {

State& State::shared() {
    // Never destroyed: lookups may run on other threads while the process ends.
    static auto* state = new State(HalvernLanguage::english);
    return *state;
}

HalvernLanguage State::storedLanguage(const std::optional<std::string>& stored) {
    return stored && *stored == "ru" ? HalvernLanguage::russian : HalvernLanguage::english;
}

HalvernLanguage State::language() const {
    const std::lock_guard guard(lock);
    return current;
}

void State::setLanguage(HalvernLanguage language) {
    const std::lock_guard guard(lock);
    current = language;
}

HalvernLanguage currentLanguage() {
    return State::shared().language();
}

std::string lookup(std::string_view phrase) {
    const auto& entries = catalogue();
    const auto found = entries.find(phrase);
    if (found == entries.end()) {
        // An unknown phrase is shown as written, in whatever language the call site used.
        return std::string(phrase);
    }
    const auto& wordings = found->second;
    return std::string(currentLanguage() == HalvernLanguage::russian ? wordings.russian : wordings.english);
}

namespace {

bool isDigit(char character) {
    return character >= '0' && character <= '9';
}

// The index that decimal digits name, when it fits a signed 64-bit integer.
std::optional<std::uint64_t> placeholderIndex(std::string_view digits) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t value = 0;
    for (const char digit : digits) {
        const auto next = static_cast<std::uint64_t>(digit - '0');
        // Tests value*10+next against largest before computing it, so the value never wraps. With
        // value 922337203685477580, next 8 is rejected because (9223372036854775807-8)/10 is
        // 922337203685477579, while next 7 still fits.
        if (value > (largest - next) / 10) {
            return std::nullopt;
        }
        value = value * 10 + next;
    }
    return value;
}

} // namespace

std::string format(std::string_view text, const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        return std::string(text);
    }
    std::string result;
    result.reserve(text.size());
    std::size_t cursor = 0;
    // Each match of \{([0-9]+)\}, leftmost first, none overlapping.
    for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open)) {
        std::size_t end = open + 1;
        while (end < text.size() && isDigit(text[end])) {
            ++end;
        }
        // Not a placeholder: a lone "{", "{}", digits running to the end, or digits followed by
        // anything but "}". Moving one past the brace resumes the search there.
        if (end == open + 1 || end == text.size() || text[end] != '}') {
            ++open;
            continue;
        }
        result.append(text.substr(cursor, open - cursor));
        const auto index = placeholderIndex(text.substr(open + 1, end - open - 1));
        if (index && *index < arguments.size()) {
            result.append(arguments[*index]);
        } else {
            result.append(text.substr(open, end + 1 - open));
        }
        // Resuming after the "}" keeps matches from overlapping: "{0}{1}" with the single argument
        // "x" gives "x{1}".
        cursor = open = end + 1;
    }
    result.append(text.substr(cursor));
    return result;
}

std::string text(std::string_view phrase, const std::vector<std::string>& arguments) {
    return format(lookup(phrase), arguments);
}

Phrase& Phrase::appendLiteral(std::string_view literal) {
    phraseKey.append(literal);
    return *this;
}

Phrase& Phrase::appendLocalizedArgument(std::string_view value) {
    // The placeholder number is the count of arguments before this one, so keys read "{0}", "{1}",
    // and so on in append order.
    phraseKey.append("{").append(std::to_string(phraseArguments.size())).append("}");
    phraseArguments.emplace_back(value);
    return *this;
}

std::string Phrase::text() const {
    return format(lookup(phraseKey), phraseArguments);
}

} // namespace halvern::L10n
