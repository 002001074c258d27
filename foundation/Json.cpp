/*
 * Holds the out-of-line parts of the JSON Writer, which formats numbers and escaped strings, and
 * of the UUID and Base64 codings, which first read a JSON string and then parse it. It also holds
 * ObjectReader, which collects an object's members as pairs of name and raw value text to decode
 * later. Every Writer method calls separate() before appending, and that call adds a comma only
 * when the previous character is not an opening bracket or a colon. The views that ObjectReader
 * keeps point into the text it read, so that text must outlive them.
 */
#include "foundation/Json.h"

#include "foundation/Base64.h"
#include "foundation/Text.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace halvern::json {

void Writer::integer(std::int64_t value) {
    separate();
    char buffer[24];
    // std::to_chars writes no terminator, so only the characters up to result.ptr are appended.
    // The 24 bytes hold the 20 characters of the most negative int64.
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
    // NaN and the infinities have no JSON form. The exception ends encode(), which then returns
    // nothing.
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
        // Bytes from 0x80 up, which make up multibyte UTF-8, pass through unescaped. Only control
        // bytes, '"' and '\\' end a run.
        if (byte >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        // The run before the escaped byte is flushed, and the next run starts just after that
        // byte.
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

bool Coding<Uuid>::decode(Reader& reader, Uuid& out) {
    std::string text;
    // A value that is not a string is consumed by this call, so the reader stays in step.
    if (!Coding<std::string>::decode(reader, text)) {
        return false;
    }
    const auto parsed = Uuid::parse(text);
    if (!parsed) {
        return false;
    }
    out = *parsed;
    return true;
}

// Text that is a string but not valid Base64 fails the value and leaves `out` as it was.
bool Base64Coding::decode(Reader& reader, std::vector<std::uint8_t>& out) {
    std::string text;
    if (!Coding<std::string>::decode(reader, text)) {
        return false;
    }
    auto bytes = base64::decode(text);
    if (!bytes) {
        return false;
    }
    out = std::move(*bytes);
    return true;
}

void Base64Coding::encode(Writer& writer, const std::vector<std::uint8_t>& bytes) {
    writer.string(base64::encode(bytes));
}

ObjectReader::ObjectReader(Reader& reader) {
    if (!read(reader)) {
        throw DecodingFailure{};
    }
}

ObjectReader::ObjectReader(std::string_view text) {
    Reader reader(text);
    // The value must also be the whole text, with finish() succeeding after it.
    if (!read(reader) || !reader.finish()) {
        throw DecodingFailure{};
    }
}

bool ObjectReader::read(Reader& reader) {
    // Clearing first lets one ObjectReader be reused from one object to the next.
    members.clear();
    if (reader.peek() != Reader::Kind::object) {
        return refuse(reader);
    }
    reader.beginObject();
    bool first = true;
    std::string_view key;
    while (reader.nextMember(first, key)) {
        // The key is copied before its value is captured, because the key's text may be
        // overwritten while the value is read.
        std::string name(key);
        std::string_view value;
        if (!reader.captureValue(value)) {
            return false;
        }
        // Duplicate names are all kept here, and find() takes the last one.
        members.emplace_back(std::move(name), value);
    }
    return reader.ok();
}

std::optional<std::string_view> ObjectReader::find(std::string_view name) const {
    // Of duplicate members the last one counts.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->first == name) {
            return it->second;
        }
    }
    return std::nullopt;
}

} // namespace halvern::json
