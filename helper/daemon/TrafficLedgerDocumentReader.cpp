#include "helper/daemon/TrafficLedgerDocumentReader.h"

#include <algorithm>
#include <cstring>

namespace halvern {
namespace {

bool isWhitespace(int c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The first byte of a JSON value: a byte-order mark or anything else is not one.
bool startsValue(int c) {
    return c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == 'n' || c == '-' ||
           (c >= '0' && c <= '9');
}

} // namespace

TrafficLedgerDocumentReader::Source textSource(std::string_view text) {
    return
        [text, offset = std::size_t{0}](char* into, std::size_t room) mutable -> std::optional<std::size_t> {
            const auto count = std::min(room, text.size() - offset);
            std::memcpy(into, text.data() + offset, count);
            offset += count;
            return count;
        };
}

TrafficLedgerDocumentReader::TrafficLedgerDocumentReader(Source source, TrafficLedgerEntrySink& sink,
                                                         std::size_t pieceBytes)
    : source(std::move(source)), sink(sink), buffer(std::max<std::size_t>(pieceBytes, 16), '\0') {}

bool TrafficLedgerDocumentReader::more() {
    if (atEnd || broken) {
        return false;
    }
    // Only the text from the mark on is still needed.
    if (mark > 0) {
        std::memmove(buffer.data(), buffer.data() + mark, end - mark);
        pos -= mark;
        end -= mark;
        mark = 0;
    }
    if (end == buffer.size()) {
        if (end > maximumValueBytes) {
            broken = true;
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
    const auto count = source(buffer.data() + end, buffer.size() - end);
    if (!count) {
        broken = true;
        return false;
    }
    if (*count == 0) {
        atEnd = true;
        return false;
    }
    end += *count;
    return true;
}

int TrafficLedgerDocumentReader::peek() {
    while (pos == end) {
        if (!more()) {
            return -1;
        }
    }
    return static_cast<unsigned char>(buffer[pos]);
}

bool TrafficLedgerDocumentReader::skipWhitespace() {
    for (;;) {
        while (pos < end && isWhitespace(static_cast<unsigned char>(buffer[pos]))) {
            ++pos;
        }
        if (pos < end) {
            return true;
        }
        if (!more()) {
            return false;
        }
    }
}

bool TrafficLedgerDocumentReader::expect(char c) {
    if (peek() != static_cast<unsigned char>(c)) {
        return false;
    }
    ++pos;
    return true;
}

bool TrafficLedgerDocumentReader::scanString() {
    // At the opening quote: to just after the closing one, escapes skipped; what lies between is
    // checked by the decoder.
    ++pos;
    for (;;) {
        const char* first = buffer.data() + pos;
        const char* last = buffer.data() + end;
        const char* found = first;
        while (found != last && *found != '"' && *found != '\\') {
            ++found;
        }
        pos += static_cast<std::size_t>(found - first);
        if (found == last) {
            if (!more()) {
                return false;
            }
            continue;
        }
        if (*found == '"') {
            ++pos;
            return true;
        }
        // A backslash and the byte it escapes.
        while (pos + 1 >= end) {
            if (!more()) {
                return false;
            }
        }
        pos += 2;
    }
}

bool TrafficLedgerDocumentReader::scanValue() {
    mark = pos;
    const int first = peek();
    if (!startsValue(first)) {
        return false;
    }
    if (first == '"') {
        return scanString();
    }
    if (first != '{' && first != '[') {
        // A number or a literal: up to the next delimiter or the end of the text.
        for (;;) {
            while (pos < end) {
                const auto c = static_cast<unsigned char>(buffer[pos]);
                if (c == ',' || c == '}' || c == ']' || isWhitespace(c)) {
                    return true;
                }
                ++pos;
            }
            if (!more()) {
                return !broken;
            }
        }
    }
    open.clear();
    for (;;) {
        if (pos == end && !more()) {
            return false;
        }
        const char c = buffer[pos];
        switch (c) {
        case '"':
            if (!scanString()) {
                return false;
            }
            continue;
        case '{':
            open.push_back('}');
            break;
        case '[':
            open.push_back(']');
            break;
        case '}':
        case ']':
            if (open.empty() || open.back() != c) {
                return false;
            }
            open.pop_back();
            if (open.empty()) {
                ++pos;
                return true;
            }
            break;
        default:
            break;
        }
        ++pos;
    }
}

TrafficLedgerDocumentReader::Decoded TrafficLedgerDocumentReader::checkSyntax(std::string_view text) {
    json::Reader reader(text);
    return reader.skipValue() && reader.finish() ? Decoded::value : Decoded::malformed;
}

bool TrafficLedgerDocumentReader::readEntries(Presence& presence) {
    const int first = peek();
    if (first != '[') {
        // Not an array: null, or a value of the wrong kind that a later member may still replace.
        if (!scanValue()) {
            return false;
        }
        json::Reader reader(marked());
        if (first == 'n') {
            presence = Presence::null;
            return reader.readNull() && reader.finish();
        }
        presence = Presence::invalid;
        return checkSyntax(marked()) == Decoded::value;
    }
    ++pos;
    // A later `entries` member replaces an earlier one.
    sink.restart();
    bool valid = true;
    if (!skipWhitespace()) {
        return false;
    }
    if (peek() == ']') {
        ++pos;
        presence = Presence::present;
        return true;
    }
    for (;;) {
        if (!skipWhitespace() || !scanValue()) {
            return false;
        }
        if (valid) {
            json::Reader reader(marked());
            try {
                const bool decoded = json::Coding<TrafficLedgerEntry>::decode(reader, entry);
                if (!reader.ok() || !reader.finish()) {
                    return false;
                }
                if (decoded) {
                    sink.entry(entry);
                } else {
                    valid = false;
                }
            } catch (...) {
                return false;
            }
        } else if (checkSyntax(marked()) != Decoded::value) {
            return false;
        }
        mark = pos;
        if (!skipWhitespace()) {
            return false;
        }
        if (expect(']')) {
            break;
        }
        if (!expect(',')) {
            return false;
        }
    }
    presence = valid ? Presence::present : Presence::invalid;
    return true;
}

bool TrafficLedgerDocumentReader::read() {
    // A byte-order mark may open the text; a partial one is an error.
    if (peek() == 0xEF) {
        for (const int expected : {0xEF, 0xBB, 0xBF}) {
            if (peek() != expected) {
                return false;
            }
            ++pos;
        }
    }
    Presence schemaVersion = Presence::missing;
    Presence entries = Presence::missing;
    if (!skipWhitespace() || !expect('{') || !skipWhitespace()) {
        return false;
    }
    if (peek() == '}') {
        ++pos;
    } else {
        std::string key;
        for (;;) {
            if (!skipWhitespace() || peek() != '"' || !scanValue()) {
                return false;
            }
            json::Reader keyReader(marked());
            if (!keyReader.readString(key) || !keyReader.finish()) {
                return false;
            }
            if (!skipWhitespace() || !expect(':') || !skipWhitespace()) {
                return false;
            }
            if (key == "entries") {
                if (!readEntries(entries)) {
                    return false;
                }
            } else {
                if (!scanValue()) {
                    return false;
                }
                if (key == "schemaVersion") {
                    json::Reader reader(marked());
                    std::int64_t version = 0;
                    if (reader.peek() == json::Reader::Kind::null) {
                        schemaVersion = reader.readNull() ? Presence::null : Presence::invalid;
                    } else {
                        schemaVersion = json::Coding<std::int64_t>::decode(reader, version)
                                            ? Presence::present
                                            : Presence::invalid;
                    }
                    if (!reader.ok() || !reader.finish()) {
                        return false;
                    }
                } else if (checkSyntax(marked()) != Decoded::value) {
                    return false;
                }
            }
            mark = pos;
            if (!skipWhitespace()) {
                return false;
            }
            if (expect('}')) {
                break;
            }
            if (!expect(',')) {
                return false;
            }
        }
    }
    mark = pos;
    // Nothing but whitespace follows, and the whole text could be read.
    if (skipWhitespace()) {
        return false;
    }
    return !broken && schemaVersion == Presence::present && entries == Presence::present;
}

} // namespace halvern
