/*
 * Implements the pull reader declared with it: a cursor walks the text once, and each read checks
 * the kind of the next byte, then scans one whole value and moves past it. Strings and numbers
 * have fast paths: runs of plain ASCII are found sixteen or eight bytes at a time, eight digits
 * are converted in one step, and small decimals are converted exactly with one multiplication or
 * division. Otherwise they fall back to byte-by-byte decoding and the C library's conversion. A
 * syntax error sets the broken flag, through fail() or, for a partial byte-order mark, in the
 * constructor; peek() and next() check that flag, so later reads answer false. Skipping keeps a
 * stack of expected closing brackets instead of recursing.
 */
#include "foundation/JsonReader.h"

#include "foundation/Text.h"

#include <algorithm>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace halvern::json {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Whether the eight bytes of a little-endian word are all ASCII digits.
bool eightDigits(std::uint64_t chunk) {
    // A byte is a digit when its high nibble is 3 and adding 6 keeps it below 0x40, which holds
    // only for low nibbles 0 to 9. The first part gathers the high nibbles, the second gathers the
    // high nibbles after adding 6, moved into the low ones, and every byte must read 3 in both. A
    // carry out of a non-digit byte only reaches the byte above it, and that non-digit byte
    // already spoils the comparison.
    return ((chunk & 0xF0F0F0F0F0F0F0F0ULL) |
            (((chunk + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) == 0x3333333333333333ULL;
}

// The number that eight digits in a little-endian word write, the first digit in the lowest byte.
std::uint64_t eightDigitValue(std::uint64_t chunk) {
    // Each line merges neighbouring groups, with the earlier, lower group weighted by ten, then a
    // hundred, then ten thousand: digits become two-digit values, then four-digit values, then the
    // whole. The shifts drop the partial products that land in the wrong places. For the text
    // 12345678 the result is 12345678.
    chunk = ((chunk & 0x0F0F0F0F0F0F0F0FULL) * 2561) >> 8;
    chunk = ((chunk & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
    return ((chunk & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;
}

// Encodes one code point as one to four UTF-8 bytes; for example, 0xE9 becomes 0xC3 0xA9. Its only
// caller refuses lone surrogates and builds at most 0x10FFFF from a pair, so the four-byte branch
// covers everything above 0xFFFF.
void appendUtf8(std::string& out, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

// The length of the well-formed UTF-8 sequence at `p` whose first byte is at least 0x80, or 0.
std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
    const auto available = static_cast<std::size_t>(end - p);
    const unsigned char lead = p[0];
    auto within = [](unsigned char byte, unsigned char low, unsigned char high) {
        return byte >= low && byte <= high;
    };
    // Lead bytes 0x80 to 0xC1 fall through to 0: continuation bytes cannot start a sequence, and
    // 0xC0 and 0xC1 would only write overlong forms of ASCII.
    if (within(lead, 0xC2, 0xDF)) {
        return available >= 2 && within(p[1], 0x80, 0xBF) ? 2 : 0;
    }
    if (within(lead, 0xE0, 0xEF)) {
        if (available < 3) {
            return 0;
        }
        // After 0xE0 the second byte must be at least 0xA0, which refuses overlong three-byte
        // forms. After 0xED it must be at most 0x9F, which refuses the encoded surrogates U+D800
        // to U+DFFF.
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return within(p[1], low, high) && within(p[2], 0x80, 0xBF) ? 3 : 0;
    }
    if (within(lead, 0xF0, 0xF4)) {
        if (available < 4) {
            return 0;
        }
        // Likewise, 0xF0 needs at least 0x90 (no overlong four-byte forms) and 0xF4 allows at most
        // 0x8F, so nothing above U+10FFFF passes; lead bytes from 0xF5 up reach the final 0.
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return within(p[1], low, high) && within(p[2], 0x80, 0xBF) && within(p[3], 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// Reads a double as the C library does; nothing when the value is not finite.
std::optional<double> toFiniteDouble(const char* first, const char* last) {
    double value = 0;
    // Success requires the conversion to end exactly at `last`; a value out of range reports an
    // error and falls through to strtod.
    const auto [end, error] = std::from_chars(first, last, value);
    if (error == std::errc() && end == last) {
        return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
    }
    // Out of range: strtod tells an underflow (a tiny number, kept) from an overflow (refused).
    const std::string token(first, last);
    // strtod needs a NUL-terminated string, hence the copy. An overflow gives infinity and is
    // refused, while an underflow gives a tiny or zero finite value that is kept.
    char* tokenEnd = nullptr;
    value = std::strtod(token.c_str(), &tokenEnd);
    if (tokenEnd != token.c_str() + token.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Exact powers of ten as doubles: 10^22 is the largest.
constexpr double exactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

} // namespace

const char* skipPlainText(const char* p, const char* end) {
#if defined(__SSE2__)
    // Sixteen bytes are tested at a time: a byte is special when it equals a quote or a backslash
    // or, compared as signed, is below 0x20.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Compared as signed bytes, those above 0x7F are below 0x20 too.
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                         _mm_cmplt_epi8(bytes, space));
        // The mask has bit i set when byte i is special, so its lowest set bit is the offset of
        // the first special byte in the block.
        const int mask = _mm_movemask_epi8(special);
        if (mask != 0) {
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        }
        p += 16;
    }
#endif
    // The word scan needs little-endian order so that the word's lowest byte is the first byte in
    // memory; otherwise only the byte loop below finishes the text.
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            // XOR with a repeated quote or backslash turns those bytes to zero. Subtracting one
            // from every byte then sets the high bit of each zero byte, and masking with the
            // complement drops bytes that were already high. Subtracting 0x20 the same way flags
            // bytes below 0x20, and `word` itself flags bytes at or above 0x80.
            const std::uint64_t quote = word ^ (ones * '"');
            const std::uint64_t backslash = word ^ (ones * '\\');
            // The lowest flagged byte is exact: a borrow only reaches the bytes above it.
            const std::uint64_t special = (((word - ones * 0x20) & ~word) | ((quote - ones) & ~quote) |
                                           ((backslash - ones) & ~backslash) | word) &
                                          highs;
            if (special != 0) {
                // Trailing zero bits divided by eight give the byte offset: bit 7 flags byte 0,
                // bit 15 flags byte 1, and so on.
                return p + __builtin_ctzll(special) / 8;
            }
            p += 8;
        }
    }
    // Takes the last few bytes, or all of them when no word scan runs, with the same special set
    // as the faster scans.
    while (p != end) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x20 || byte == '"' || byte == '\\' || byte >= 0x80) {
            break;
        }
        ++p;
    }
    return p;
}

std::optional<std::int64_t> Number::exactFloatingInteger(std::int64_t minimum, std::int64_t maximum) const {
    const double number = floatingValue;
    // 2^63 is exactly representable and just out of range; every double below it converts exactly.
    // -2^63 is refused too: as a double it also stands for the integers just below it, which are out
    // of range; the integer text -9223372036854775808 itself is read as an exact integer.
    if (!std::isfinite(number) || std::trunc(number) != number || number <= -9223372036854775808.0 ||
        number >= 9223372036854775808.0) {
        return std::nullopt;
    }
    // Any value reaching here is whole and lies strictly between -2^63 and 2^63, so the conversion
    // is exact and defined.
    const auto integer = static_cast<std::int64_t>(number);
    if (integer < minimum || integer > maximum) {
        return std::nullopt;
    }
    return integer;
}

Reader::Reader(std::string_view text) : cursor(text.data()), end(text.data() + text.size()) {
    // A byte-order mark may open the text; a partial one is an error.
    if (cursor != end && static_cast<unsigned char>(*cursor) == 0xEF) {
        if (end - cursor >= 3 && static_cast<unsigned char>(cursor[1]) == 0xBB &&
            static_cast<unsigned char>(cursor[2]) == 0xBF) {
            cursor += 3;
        } else {
            // A leading 0xEF not followed by 0xBB 0xBF breaks the reader at once, so every read
            // and finish() answer false.
            broken = true;
        }
    }
}

bool Reader::scanString(std::string* out) {
    // At the opening quote.
    ++cursor;
    // `segment` marks the first byte not yet copied to `out`; with a null `out`, as skipValue
    // passes, the string is only checked.
    const char* segment = cursor;
    // Most strings hold neither escapes nor other than ASCII: taken whole.
    cursor = skipPlainText(cursor, end);
    if (cursor != end && *cursor == '"') {
        if (out != nullptr) {
            out->assign(segment, cursor);
        }
        ++cursor;
        return true;
    }
    // The slow path rebuilds `out` from nothing, so a failed read leaves only part of the string
    // in it.
    if (out != nullptr) {
        out->clear();
    }
    // Copies the raw bytes from `segment` up to an escape or the closing quote; the bytes of a
    // valid multi-byte sequence stay in the pending segment and are copied together.
    auto flush = [&](const char* upTo) {
        if (out != nullptr && upTo != segment) {
            out->append(segment, upTo);
        }
    };
    while (true) {
        cursor = skipPlainText(cursor, end);
        if (cursor == end) {
            return fail();
        }
        const auto byte = static_cast<unsigned char>(*cursor);
        if (byte == '"') {
            flush(cursor);
            ++cursor;
            return true;
        }
        // A raw control character, NUL included, is an error, because JSON strings hold these only
        // escaped.
        if (byte < 0x20) {
            return fail();
        }
        // Non-ASCII bytes must form a well-formed sequence; they are passed over as they stand and
        // copied at the next flush.
        if (byte >= 0x80) {
            const auto length = utf8SequenceLength(reinterpret_cast<const unsigned char*>(cursor),
                                                   reinterpret_cast<const unsigned char*>(end));
            if (length == 0) {
                return fail();
            }
            cursor += length;
            continue;
        }
        // An escape.
        flush(cursor);
        ++cursor;
        if (cursor == end) {
            return fail();
        }
        char replacement = 0;
        switch (*cursor) {
        case '"':
            replacement = '"';
            break;
        case '\\':
            replacement = '\\';
            break;
        case '/':
            replacement = '/';
            break;
        case 'b':
            replacement = '\b';
            break;
        case 'f':
            replacement = '\f';
            break;
        case 'n':
            replacement = '\n';
            break;
        case 'r':
            replacement = '\r';
            break;
        case 't':
            replacement = '\t';
            break;
        case 'u': {
            auto readUnit = [&](std::uint32_t& unit) {
                if (end - cursor < 5 || cursor[0] != 'u') {
                    return false;
                }
                unit = 0;
                for (int i = 1; i <= 4; ++i) {
                    const int digit = text::hexDigitValue(cursor[i]);
                    if (digit < 0) {
                        return false;
                    }
                    unit = unit * 16 + static_cast<std::uint32_t>(digit);
                }
                cursor += 5;
                return true;
            };
            std::uint32_t codePoint = 0;
            if (!readUnit(codePoint)) {
                return fail();
            }
            if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
                std::uint32_t low = 0;
                if (end - cursor < 1 || *cursor != '\\') {
                    return fail();
                }
                // Steps over the backslash so that readUnit finds the `u`.
                ++cursor;
                if (!readUnit(low) || low < 0xDC00 || low > 0xDFFF) {
                    return fail();
                }
                codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
            } else if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) {
                // A low surrogate with no high one before it is refused, so appendUtf8 never
                // receives a surrogate.
                return fail();
            }
            if (out != nullptr) {
                appendUtf8(*out, codePoint);
            }
            // readUnit has already moved past the escape, so the step past a one-letter escape at
            // the loop's end is skipped.
            segment = cursor;
            continue;
        }
        default:
            // Any other character after a backslash, such as \x or \', is a syntax error.
            return fail();
        }
        if (out != nullptr) {
            out->push_back(replacement);
        }
        ++cursor;
        segment = cursor;
    }
}

bool Reader::scanNumber(Number* out) {
    const char* start = cursor;
    // peek() has seen a minus sign or a digit here; a bare minus is refused just below.
    const bool negative = *cursor == '-';
    if (negative) {
        ++cursor;
    }
    if (cursor == end || !isDigit(*cursor)) {
        return fail();
    }
    // The digits as one integer while it cannot overflow (nineteen digits fit 64 bits).
    std::uint64_t digits = 0;
    int digitCount = 0;
    // Shared by the integer and fraction parts: `digits` gathers the digits of both as one
    // significand, and `digitCount` counts all of them, including those past the nineteenth, which
    // are counted but not added.
    auto takeDigits = [&] {
        // In a local, eight at a time while they fit: the member would be stored at every digit.
        const char* p = cursor;
        if constexpr (std::endian::native == std::endian::little) {
            std::uint64_t chunk = 0;
            // A chunk is taken only while digitCount is at most 11, so at most 19 digits are ever
            // held and the multiplication cannot overflow. The comma expression loads the word
            // before testing it.
            while (end - p >= 8 && digitCount <= 11 && (std::memcpy(&chunk, p, 8), eightDigits(chunk))) {
                digits = digits * 100'000'000 + eightDigitValue(chunk);
                p += 8;
                digitCount += 8;
            }
        }
        for (; p != end && isDigit(*p); ++p, ++digitCount) {
            if (digitCount < 19) {
                digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
            }
        }
        cursor = p;
    };
    // A leading zero is taken alone and not counted: 0.5 gives digits 5 and digitCount 1, and a
    // digit after the zero is not part of this number.
    if (*cursor == '0') {
        ++cursor;
    } else {
        takeDigits();
    }
    const int integerDigits = digitCount;
    bool integral = true;
    if (cursor != end && *cursor == '.') {
        integral = false;
        ++cursor;
        if (cursor == end || !isDigit(*cursor)) {
            return fail();
        }
        takeDigits();
    }
    // Example: 12.5e3 gives digits 125 with three digits in all, one of them in the fraction, and
    // exponent 3.
    const int fractionDigits = digitCount - integerDigits;
    bool hasExponent = false;
    int exponent = 0;
    if (cursor != end && (*cursor == 'e' || *cursor == 'E')) {
        integral = false;
        hasExponent = true;
        ++cursor;
        bool negativeExponent = false;
        if (cursor != end && (*cursor == '+' || *cursor == '-')) {
            negativeExponent = *cursor == '-';
            ++cursor;
        }
        if (cursor == end || !isDigit(*cursor)) {
            return fail();
        }
        while (cursor != end && isDigit(*cursor)) {
            // The exponent stops growing at 100000, so the int cannot overflow. Such numbers miss
            // the fast path, and toFiniteDouble judges them from the full text.
            if (exponent < 100'000) {
                exponent = exponent * 10 + (*cursor - '0');
            }
            ++cursor;
        }
        if (negativeExponent) {
            exponent = -exponent;
        }
    }
    if (integral) {
        constexpr auto signedMagnitudeLimit =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
        // Nineteen digits always fit 64 bits unsigned, so `digits` is the exact value.
        if (digitCount <= 19 && !negative) {
            if (out != nullptr) {
                out->kind = Number::Kind::unsignedInteger;
                out->unsignedValue = digits;
            }
            return true;
        }
        // A negative integer fits when its magnitude is at most 2^63: the unsigned subtraction
        // wraps and the cast yields the value, so -9223372036854775808 becomes the lowest int64.
        if (digitCount <= 19 && digits <= signedMagnitudeLimit) {
            if (out != nullptr) {
                out->kind = Number::Kind::signedInteger;
                out->signedValue = static_cast<std::int64_t>(0 - digits);
            }
            return true;
        }
        // Integers that fit 64 bits stay exact; larger ones become doubles.
        const char* magnitudeStart = negative ? start + 1 : start;
        std::uint64_t magnitude = 0;
        // For twenty or more digits, from_chars decides: it takes values up to 2^64 - 1 and fails
        // on larger ones, which fall through to the double conversion.
        const auto [digitsEnd, error] = std::from_chars(magnitudeStart, cursor, magnitude);
        if (error == std::errc() && digitsEnd == cursor) {
            if (!negative) {
                if (out != nullptr) {
                    out->kind = Number::Kind::unsignedInteger;
                    out->unsignedValue = magnitude;
                }
                return true;
            }
            if (magnitude <= signedMagnitudeLimit) {
                if (out != nullptr) {
                    out->kind = Number::Kind::signedInteger;
                    out->signedValue = static_cast<std::int64_t>(0 - magnitude);
                }
                return true;
            }
        }
    } else {
        // A significand of at most 2^53 scaled by at most 10^22 is exact, and one division or
        // multiplication of exact values rounds correctly: the C library's answer, much sooner.
        const int scale = exponent - fractionDigits;
        // Example: 12.5e3 has scale 3 - 1 = 2, so 125 * 100 gives 12500, and 0.5 has scale -1, so
        // it is 5 / 10. Longer significands or wider scales take the slow path.
        if (digitCount <= 19 && digits <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
            double value = static_cast<double>(digits);
            value = scale < 0 ? value / exactPowersOfTen[-scale] : value * exactPowersOfTen[scale];
            if (out != nullptr) {
                out->kind = Number::Kind::floating;
                out->floatingValue = negative ? -value : value;
            }
            return true;
        }
        if (out == nullptr && !hasExponent && cursor - start < 300) {
            // A skipped number without exponent and of fewer than 300 characters is always finite.
            return true;
        }
    }
    // Huge integers and long or far-scaled decimals convert the accepted text itself; an overflow
    // to infinity breaks the reader.
    const auto value = toFiniteDouble(start, cursor);
    if (!value) {
        return fail();
    }
    if (out != nullptr) {
        out->kind = Number::Kind::floating;
        out->floatingValue = *value;
    }
    return true;
}

bool Reader::scanLiteral(std::string_view literal) {
    // The whole literal must match, because peek() has seen only its first letter; `nul` or
    // `trick` fails here.
    if (static_cast<std::size_t>(end - cursor) < literal.size() ||
        std::memcmp(cursor, literal.data(), literal.size()) != 0) {
        return fail();
    }
    cursor += literal.size();
    return true;
}

bool Reader::readBoolean(bool& out) {
    if (peek() != Kind::boolean) {
        return fail();
    }
    // peek() has ensured the byte is `t` or `f`, which picks the literal to match.
    out = *cursor == 't';
    return scanLiteral(out ? "true" : "false");
}

bool Reader::readKey(std::string_view& key) {
    skipWhitespace();
    if (cursor == end || *cursor != '"') {
        return fail();
    }
    // Keys without escapes are read in place.
    const char* start = cursor + 1;
    // The fast path gives a view into the text itself. Only a key with an escape or a non-ASCII
    // byte is decoded into keyScratch, which the next such key overwrites.
    const char* scan = skipPlainText(start, end);
    if (scan != end && *scan == '"') {
        key = std::string_view(start, static_cast<std::size_t>(scan - start));
        cursor = scan + 1;
    } else {
        if (!scanString(&keyScratch)) {
            return false;
        }
        key = keyScratch;
    }
    // Whitespace may stand on either side of the colon; the read ends before the member's value.
    skipWhitespace();
    if (cursor == end || *cursor != ':') {
        return fail();
    }
    ++cursor;
    return true;
}

bool Reader::skipValue() {
    // Iterative, so that deep nesting cannot exhaust the stack.
    std::vector<char> open;
    while (true) {
        switch (peek()) {
        case Kind::string:
            if (!scanString(nullptr)) {
                return false;
            }
            break;
        case Kind::number:
            if (!scanNumber(nullptr)) {
                return false;
            }
            break;
        case Kind::boolean:
            if (!scanLiteral(*cursor == 't' ? "true" : "false")) {
                return false;
            }
            break;
        case Kind::null:
            if (!scanLiteral("null")) {
                return false;
            }
            break;
        case Kind::object: {
            ++cursor;
            skipWhitespace();
            // An empty object is complete at once. Otherwise its first key and colon are taken,
            // and the loop goes on to read that member's value.
            if (cursor != end && *cursor == '}') {
                ++cursor;
                break;
            }
            open.push_back('}');
            std::string_view key;
            if (!readKey(key)) {
                return false;
            }
            continue;
        }
        case Kind::array:
            ++cursor;
            skipWhitespace();
            if (cursor != end && *cursor == ']') {
                ++cursor;
                break;
            }
            // A non-empty array pushes its closer, and the loop reads its first element.
            open.push_back(']');
            continue;
        // Also reached at the end of the text or once broken, since peek() answers invalid then; a
        // trailing comma lands here too, as in [1,], where `]` has no kind.
        case Kind::invalid:
            return fail();
        }
        // A value is complete: close containers or go on to their next value.
        while (true) {
            if (open.empty()) {
                return true;
            }
            skipWhitespace();
            if (cursor == end) {
                return fail();
            }
            // The expected closer ends the innermost container, which is itself a complete value
            // in its parent, so the loop repeats one level up.
            if (*cursor == open.back()) {
                ++cursor;
                open.pop_back();
                continue;
            }
            if (*cursor != ',') {
                return fail();
            }
            ++cursor;
            // After a comma an object needs its next key and colon; an array goes straight to the
            // value.
            if (open.back() == '}') {
                std::string_view key;
                if (!readKey(key)) {
                    return false;
                }
            }
            break;
        }
    }
}

bool Reader::captureValue(std::string_view& text) {
    if (peek() == Kind::invalid) {
        return fail();
    }
    // peek() has already skipped leading whitespace, and skipValue stops just after the value's
    // last byte, so the captured text has no whitespace on either side.
    const char* start = cursor;
    if (!skipValue()) {
        return false;
    }
    text = std::string_view(start, static_cast<std::size_t>(cursor - start));
    return true;
}

bool Reader::finish() {
    // A reader already broken answers false at once; trailing text goes through fail(), so ok()
    // turns false too.
    if (broken) {
        return false;
    }
    skipWhitespace();
    return cursor == end ? true : fail();
}

} // namespace halvern::json
