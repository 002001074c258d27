#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::json {

// A JSON number as read: an integer that fits 64 bits keeps its exact value (non-negative ones as
// unsigned), any other number is a double.
struct Number {
    enum class Kind { unsignedInteger, signedInteger, floating };
    Kind kind = Kind::unsignedInteger;
    std::uint64_t unsignedValue = 0;
    std::int64_t signedValue = 0;
    double floatingValue = 0;

    // The exact integer within [minimum, maximum]: 5, 5.0 and 5e0 qualify, 5.5 does not.
    std::optional<std::int64_t> exactInteger(std::int64_t minimum, std::int64_t maximum) const {
        if (kind == Kind::unsignedInteger) {
            if (maximum < 0 || unsignedValue > static_cast<std::uint64_t>(maximum) ||
                (minimum > 0 && unsignedValue < static_cast<std::uint64_t>(minimum))) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(unsignedValue);
        }
        if (kind == Kind::signedInteger) {
            if (signedValue < minimum || signedValue > maximum) {
                return std::nullopt;
            }
            return signedValue;
        }
        return exactFloatingInteger(minimum, maximum);
    }
    double asDouble() const {
        switch (kind) {
        case Kind::unsignedInteger:
            return static_cast<double>(unsignedValue);
        case Kind::signedInteger:
            return static_cast<double>(signedValue);
        case Kind::floating:
            break;
        }
        return floatingValue;
    }

private:
    std::optional<std::int64_t> exactFloatingInteger(std::int64_t minimum, std::int64_t maximum) const;
};

// The first byte from `p` on that is not plain ASCII text of a string: a quote, a backslash, a
// control character or a byte above 0x7F; `end` when there is none. Sixteen bytes at a time.
const char* skipPlainText(const char* p, const char* end);

// Equality of a few bytes, eight at a time and without a call: member names are short.
[[gnu::always_inline]] inline bool sameBytes(const char* a, const char* b, std::size_t size) {
    for (; size >= 8; size -= 8, a += 8, b += 8) {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        if (x != y) {
            return false;
        }
    }
    for (; size > 0; --size, ++a, ++b) {
        if (*a != *b) {
            return false;
        }
    }
    return true;
}

// A pull reader of strict JSON text (RFC 8259, well-formed UTF-8 in strings, a leading byte-order
// mark allowed) that reads values one at a time without building a tree, so that large documents
// decode fast and in little memory. A number too large for a double and a NUL byte anywhere refuse
// the whole text; nesting is not limited.
//
// Every read consumes one whole value. The first syntax error breaks the reader: every later read
// answers false and ok() stays false.
class Reader {
public:
    enum class Kind { object, array, string, number, boolean, null, invalid };

    explicit Reader(std::string_view text);

    bool ok() const { return !broken; }

    // The kind of the next value; invalid at a syntax error or the end of the text.
    [[gnu::always_inline]] Kind peek() {
        if (broken) {
            return Kind::invalid;
        }
        skipWhitespace();
        return cursor == end ? Kind::invalid : kindAt(*cursor);
    }

    bool readString(std::string& out) { return peek() == Kind::string ? scanString(&out) : fail(); }
    bool readNumber(Number& out) { return peek() == Kind::number ? scanNumber(&out) : fail(); }
    bool readBoolean(bool& out);
    bool readNull() { return peek() == Kind::null ? scanLiteral("null") : fail(); }
    // Consumes the next value, whatever it is, checking its syntax.
    bool skipValue();
    // The same, giving the value's text.
    bool captureValue(std::string_view& text);
    // The text from the next value to the end, for a caller that recognises values it has read
    // before (see skipKnownValue); empty once broken.
    std::string_view remaining() {
        if (peek() == Kind::invalid) {
            return {};
        }
        return {cursor, static_cast<std::size_t>(end - cursor)};
    }
    // Consumes the next value when remaining() begins with `known`, the whole text of an object or
    // an array read before: such a text ends where the same bytes ended then (a number would not).
    // False, with nothing consumed, otherwise.
    bool skipKnownValue(std::string_view known) {
        const auto rest = remaining();
        if (known.empty() || (known.front() != '{' && known.front() != '[') || !rest.starts_with(known)) {
            return false;
        }
        cursor += known.size();
        return true;
    }

    // Objects: beginObject(), then nextMember() until it answers false (at the closing brace or a
    // syntax error); after each true answer the member's value must be read or skipped. `first`
    // starts true and is kept by the caller. The key stays valid until the next key is read.
    bool beginObject() { return begin(Kind::object); }
    bool nextMember(bool& first, std::string_view& key) { return next('}', first) && readKey(key); }
    // The same, matching the member the caller expects next in place, without reading its name:
    // `key` is then `expected` itself (the same characters). Any other member is read as above.
    bool nextMember(bool& first, std::string_view& key, std::string_view expected) {
        return next('}', first) && (takeKey(expected) ? (key = expected, true) : readKey(key));
    }

    // Arrays: beginArray(), then nextElement() until it answers false; after each true answer one
    // value must be read or skipped.
    bool beginArray() { return begin(Kind::array); }
    bool nextElement(bool& first) { return next(']', first); }

    // Whether nothing but whitespace follows.
    bool finish();

private:
    bool fail() {
        broken = true;
        return false;
    }
    bool begin(Kind kind) {
        if (peek() != kind) {
            return fail();
        }
        ++cursor;
        return true;
    }
    // Before the next member or element: false at the closing bracket or an error.
    [[gnu::always_inline]] bool next(char closing, bool& first) {
        if (broken) {
            return false;
        }
        skipWhitespace();
        if (cursor == end) {
            return fail();
        }
        if (*cursor == closing) {
            ++cursor;
            return false;
        }
        if (!first) {
            if (*cursor != ',') {
                return fail();
            }
            ++cursor;
        }
        first = false;
        return true;
    }
    [[gnu::always_inline]] void skipWhitespace() {
        // Compact text, the common case, has none.
        while (cursor != end && (*cursor == ' ' || *cursor == '\n' || *cursor == '\r' || *cursor == '\t')) {
            ++cursor;
        }
    }
    [[gnu::always_inline]] static Kind kindAt(char c) {
        switch (c) {
        case '{':
            return Kind::object;
        case '[':
            return Kind::array;
        case '"':
            return Kind::string;
        case 't':
        case 'f':
            return Kind::boolean;
        case 'n':
            return Kind::null;
        default:
            return c == '-' || (c >= '0' && c <= '9') ? Kind::number : Kind::invalid;
        }
    }
    // Takes the member name `expected` and its colon when they come next, written without escapes.
    [[gnu::always_inline]] bool takeKey(std::string_view expected) {
        skipWhitespace();
        const auto size = expected.size();
        if (static_cast<std::size_t>(end - cursor) < size + 3 || cursor[0] != '"' ||
            cursor[size + 1] != '"' || !sameBytes(cursor + 1, expected.data(), size)) {
            return false;
        }
        const char* after = cursor + size + 2;
        if (*after != ':') {
            // Whitespace before the colon: the reader of any key takes it.
            return false;
        }
        cursor = after + 1;
        return true;
    }
    bool scanString(std::string* out);
    bool scanNumber(Number* out);
    bool scanLiteral(std::string_view literal);
    bool readKey(std::string_view& key);

    const char* cursor;
    const char* end;
    bool broken = false;
    std::string keyScratch;
};

} // namespace halvern::json
