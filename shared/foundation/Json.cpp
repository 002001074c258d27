#include "shared/foundation/Json.h"

#include "shared/foundation/Text.h"

#include <charconv>
#include <fmt/format.h>
#include <limits>

namespace halvern::json {

void Writer::integer(std::int64_t value) {
    separate();
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void Writer::unsignedInteger(std::uint64_t value) {
    separate();
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void Writer::number(double value) {
    if (!std::isfinite(value)) {
        throw EncodingFailure{};
    }
    separate();
    // Shortest text that reads back as the same double.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void Writer::writeString(std::string_view value) {
    // Text that is not well-formed UTF-8 (a file name from the disk, say) is written with
    // U+FFFD in place of the ill-formed bytes, as the platform's string conversion does.
    const std::string repaired = text::isValidUTF8(value) ? std::string() : text::repairedUTF8(value);
    const std::string_view source = repaired.empty() ? value : std::string_view(repaired);
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    // Runs of characters that need no escape are copied whole.
    std::size_t run = 0;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.append(source.substr(run, i - run));
        run = i + 1;
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        default:
            out.append("\\u00");
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
    }
    out.append(source.substr(run));
    out.push_back('"');
}

std::optional<Value> parse(std::string_view text) {
    // The parser takes a NUL byte for the end of the text and would accept whatever follows it;
    // JSON text never holds one (a string holds it escaped).
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    Value value = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

std::int64_t exactInteger(const Value& value, std::int64_t minimum, std::int64_t maximum) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(maximum) ||
            (minimum > 0 && number < static_cast<std::uint64_t>(minimum))) {
            throw DecodingFailure{};
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < minimum || number > maximum) {
            throw DecodingFailure{};
        }
        return number;
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 2^63 is exactly representable and just out of range; every double below it converts exactly.
        if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0 ||
            number >= 9223372036854775808.0) {
            throw DecodingFailure{};
        }
        const auto integer = static_cast<std::int64_t>(number);
        if (integer < minimum || integer > maximum) {
            throw DecodingFailure{};
        }
        return integer;
    }
    throw DecodingFailure{};
}

} // namespace halvern::json
