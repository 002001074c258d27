/*
 * Measures and trims profile names with ICU. trimmedWhiteSpace walks UTF-8 code points inward from
 * both ends and returns a view of the middle, so the result lives only as long as the argument's
 * text. characterCountExceeds counts extended grapheme clusters with a per-thread ICU character
 * break iterator, after a byte-length shortcut and a separate count for ASCII.
 */
#include "app/automation/configuration/ProfileName.h"

#include "foundation/Text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace halvern {

namespace {

// U8_NEXT and U8_PREV report ill-formed bytes as a negative value; the c >= 0 test keeps those
// away from u_charType and counts them as not white space, so trimming stops at them.
bool isWhiteSpaceOrLineBreak(UChar32 c) {
    return c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029 ||
           (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR);
}

} // namespace

std::string_view trimmedWhiteSpace(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (!isWhiteSpaceOrLineBreak(c)) {
            break;
        }
        begin = next;
    }
    std::int32_t end = length;
    // The backward scan never passes begin, so an all-blank text ends with begin equal to end and
    // gives an empty view.
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, begin, previous, c);
        if (!isWhiteSpaceOrLineBreak(c)) {
            break;
        }
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// Any ICU failure returns true, so a name that cannot be measured counts as too long.
bool characterCountExceeds(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return false; // a character takes at least one byte
    }
    if (text::isASCII(text)) {
        // In ASCII only CR LF joins two bytes into one character.
        std::size_t count = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            if (++count > limit) {
                return true;
            }
        }
        return false;
    }
    UErrorCode status = U_ZERO_ERROR;
    // Created once per thread and reused; if creation fails it stays null for that thread, and
    // every later non-ASCII call on the thread returns true.
    thread_local std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (!characters) {
        return true;
    }
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
    if (U_FAILURE(status)) {
        utext_close(utext);
        return true;
    }
    characters->setText(utext, status);
    std::size_t count = 0;
    bool exceeds = false;
    if (U_SUCCESS(status)) {
        characters->first();
        // Each boundary after the start ends one cluster, so counting next() calls counts
        // clusters; the loop stops as soon as the count passes limit.
        while (characters->next() != icu::BreakIterator::DONE) {
            if (++count > limit) {
                exceeds = true;
                break;
            }
        }
    } else {
        exceeds = true;
    }
    // The iterator keeps a reference to the text: detach it before the text goes.
    characters->setText(icu::UnicodeString());
    utext_close(utext);
    return exceeds;
}

} // namespace halvern
