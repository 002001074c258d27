/*
 * Compares, hashes, lower-cases and checks UTF-8 text, sending pure ASCII down a byte-only path
 * and all other text through ICU. canonicalForm converts to UTF-16, which turns ill-formed bytes
 * into U+FFFD, and applies NFC; canonicallyEqual and canonicalHash both rest on it, so texts that
 * compare equal also hash alike.
 */
#include "foundation/Text.h"

#include "foundation/Hashing.h"

#include <unicode/normalizer2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace halvern::text {
namespace {

// One NFC normalizer, fetched on first use; the function-local static makes that fetch happen
// once, even across threads.
const icu::Normalizer2& nfc() {
    static const icu::Normalizer2* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const auto* normalizer = icu::Normalizer2::getNFCInstance(status);
        if (U_FAILURE(status) || normalizer == nullptr) {
            std::abort(); // ICU's data is part of the library; without it nothing can compare text
        }
        return normalizer;
    }();
    return *instance;
}

} // namespace

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string canonicalForm(std::string_view text) {
    // ASCII is already in NFC, so it comes back unchanged; canonicalHash relies on this when it
    // hashes ASCII bytes directly.
    if (isASCII(text)) {
        return std::string(text);
    }
    const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    // Already-normalized text is only converted back to UTF-8, which still replaces ill-formed
    // sequences with U+FFFD.
    if (nfc().isNormalized(unicode, status) && U_SUCCESS(status)) {
        std::string out;
        unicode.toUTF8String(out);
        return out;
    }
    status = U_ZERO_ERROR;
    const auto normalized = nfc().normalize(unicode, status);
    std::string out;
    (U_SUCCESS(status) ? normalized : unicode).toUTF8String(out);
    return out;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) {
        return true;
    }
    // Two ASCII texts are each their own canonical form, so once their bytes differ they cannot be
    // equivalent: "A" and "a" stay unequal.
    if (isASCII(a) && isASCII(b)) {
        return false;
    }
    return canonicalForm(a) == canonicalForm(b);
}

std::uint64_t canonicalHash(std::string_view text) {
    if (isASCII(text)) {
        return hashBytes(text);
    }
    return hashBytes(canonicalForm(text));
}

std::string lowercased(std::string_view text) {
    // Only A to Z change here; other text takes ICU's root-locale mapping, which can shorten it,
    // as the three bytes of U+212A become "k".
    if (isASCII(text)) {
        std::string out(text);
        for (auto& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    }
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::string repairedUTF8(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))).toUTF8String(out);
    return out;
}

bool isValidUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t offset = 0;
    while (offset < length) {
        UChar32 c;
        // U8_NEXT steps past one code point and sets it negative for an ill-formed or truncated
        // sequence.
        U8_NEXT(bytes, offset, length, c);
        if (c < 0) {
            return false;
        }
    }
    return true;
}

std::size_t utf16Length(std::string_view text) {
    // Each ASCII byte is one UTF-16 code unit.
    if (isASCII(text)) {
        return text.size();
    }
    return static_cast<std::size_t>(
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))).length());
}

} // namespace halvern::text
