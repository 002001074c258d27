#include "helper/daemon/TrafficLedgerDocumentReader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The plain integer at the start of `text` (as the helper writes one: no fraction, exponent or
// leading zero, and short enough not to overflow), taken off the text.
bool takePlainInteger(std::string_view& text, std::int64_t& out) {
    std::size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) {
        ++at;
    }
    const std::size_t first = at;
    std::int64_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - first < 18) {
        value = value * 10 + (text[at] - '0');
        ++at;
    }
    const std::size_t digits = at - first;
    if (digits == 0 || (digits > 1 && text[first] == '0') ||
        (at < text.size() && ((text[at] >= '0' && text[at] <= '9') || text[at] == '.' || text[at] == 'e' ||
                              text[at] == 'E'))) {
        return false;
    }
    out = negative ? -value : value;
    text.remove_prefix(at);
    return true;
}

bool takeText(std::string_view& text, std::string_view expected) {
    if (!text.starts_with(expected)) {
        return false;
    }
    text.remove_prefix(expected.size());
    return true;
}

// An entry as the helper writes it: its minute and totals first, then the rest of its members and
// its closing brace.
struct WrittenEntry {
    std::int64_t minuteStart = 0;
    TrafficByteTotals totals;
    std::string_view rest;
};

std::optional<WrittenEntry> writtenEntry(std::string_view text) {
    WrittenEntry entry;
    if (takeText(text, R"({"minuteStart":)") && takePlainInteger(text, entry.minuteStart) &&
        takeText(text, R"(,"totals":{"inbound":)") && takePlainInteger(text, entry.totals.inbound) &&
        takeText(text, R"(,"outbound":)") && takePlainInteger(text, entry.totals.outbound) &&
        takeText(text, "},") && text.size() > 1 && text.back() == '}') {
        entry.rest = text;
        return entry;
    }
    return std::nullopt;
}

// Whether the members of `rest` (an entry's text after its minute and totals) leave the minute and
// the totals as they are: none of them has either name.
bool keepsMinuteAndTotals(std::string_view rest) {
    std::string object = "{";
    object += rest;
    json::Reader reader(object);
    if (!reader.beginObject()) {
        return false;
    }
    bool first = true;
    std::string_view key;
    while (reader.nextMember(first, key)) {
        if (key == "minuteStart" || key == "totals" || !reader.skipValue()) {
            return false;
        }
    }
    return reader.ok() && reader.finish();
}

// Spreads the bits of a 64-bit value over all of them.
std::uint64_t avalanche(std::uint64_t value) {
    value ^= value >> 33;
    value *= 0xFF51AFD7ED558CCDULL;
    value ^= value >> 33;
    value *= 0xC4CEB9FE1A85EC53ULL;
    return value ^ (value >> 33);
}

// A hash of a repeated key's text: the key texts are hundreds of bytes and every row of the file is
// hashed, so 16 bytes a step where the processor allows.
std::uint64_t keyTextHash(std::string_view text) {
    const char* at = text.data();
    const char* const end = at + text.size();
#if defined(__SSE2__)
    __m128i sum = _mm_set_epi64x(static_cast<long long>(text.size()), 0);
    const __m128i secret = _mm_set_epi64x(0x165667B19E3779F9LL, static_cast<long long>(0xC2B2AE3D27D4EB4FULL));
    const auto add = [&](__m128i bytes) {
        // Each half's low 32 bits times its high 32 bits, with its bytes keyed; and the bytes.
        const __m128i keyed = _mm_xor_si128(bytes, secret);
        const __m128i product = _mm_mul_epu32(keyed, _mm_shuffle_epi32(keyed, _MM_SHUFFLE(0, 3, 0, 1)));
        sum = _mm_add_epi64(sum, _mm_add_epi64(product, _mm_shuffle_epi32(bytes, _MM_SHUFFLE(1, 0, 3, 2))));
    };
    for (; end - at >= 16; at += 16) {
        add(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
    }
    if (at != end) {
        char last[16] = {};
        std::memcpy(last, at, static_cast<std::size_t>(end - at));
        add(_mm_loadu_si128(reinterpret_cast<const __m128i*>(last)));
    }
    std::uint64_t halves[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), sum);
    return avalanche(halves[0] ^ avalanche(halves[1]));
#else
    std::uint64_t hash = text.size();
    for (; at != end; at += std::min<std::ptrdiff_t>(end - at, 8)) {
        std::uint64_t word = 0;
        std::memcpy(&word, at, static_cast<std::size_t>(std::min<std::ptrdiff_t>(end - at, 8)));
        hash = avalanche(hash ^ word);
    }
    return hash;
#endif
}

#if defined(__SSE2__)
// Which of 16 bytes are quotes, backslashes and brackets, a bit each.
struct StructuralBits {
    unsigned quotes;
    unsigned backslashes;
    unsigned brackets;
};

StructuralBits structuralBits(const char* at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const auto bits = [&](char c) {
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c))));
    };
    return StructuralBits{bits('"'), bits('\\'), bits('{') | bits('}') | bits('[') | bits(']')};
}

// Bit i: whether an odd number of the bits 0 to i are set; for the bits after an opening quote.
unsigned prefixParity(unsigned bits) {
    bits ^= bits << 1;
    bits ^= bits << 2;
    bits ^= bits << 4;
    bits ^= bits << 8;
    return bits & 0xFFFFu;
}
#endif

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
        bufferOffset += mark;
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
        const char* found = json::skipPlainText(first, last);
        while (found != last && *found != '"' && *found != '\\') {
            found = json::skipPlainText(found + 1, last);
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
    return scanContainer();
}

bool TrafficLedgerDocumentReader::scanContainer() {
    // Only quotes, backslashes and brackets count; a backslash in a string takes the next byte
    // with it. What lies between is checked by the decoder.
    open.clear();
    bool inString = false;
    for (;;) {
        if (pos == end && !more()) {
            return false;
        }
#if defined(__SSE2__)
        // 16 bytes a step where no backslash lies among them: the entries are hundreds of bytes.
        if (end - pos >= 16) {
            const auto block = structuralBits(buffer.data() + pos);
            if (block.backslashes == 0) {
                const unsigned inside = prefixParity(block.quotes) ^ (inString ? 0xFFFFu : 0u);
                for (unsigned brackets = block.brackets & ~inside; brackets != 0; brackets &= brackets - 1) {
                    const auto at = pos + static_cast<std::size_t>(std::countr_zero(brackets));
                    if (!bracket(buffer[at])) {
                        return false;
                    }
                    if (open.empty()) {
                        pos = at + 1;
                        return true;
                    }
                }
                inString = inString != (std::popcount(block.quotes) % 2 == 1);
                pos += 16;
                continue;
            }
        }
#endif
        const char c = buffer[pos];
        if (inString) {
            if (c == '\\') {
                while (pos + 1 >= end) {
                    if (!more()) {
                        return false;
                    }
                }
                pos += 2;
                continue;
            }
            inString = c != '"';
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[' || c == '}' || c == ']') {
            if (!bracket(c)) {
                return false;
            }
            if (open.empty()) {
                ++pos;
                return true;
            }
        }
        ++pos;
    }
}

bool TrafficLedgerDocumentReader::bracket(char c) {
    if (c == '{' || c == '[') {
        open.push_back(c == '{' ? '}' : ']');
        return true;
    }
    if (open.empty() || open.back() != c) {
        return false;
    }
    open.pop_back();
    return true;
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
    if (!skipWhitespace()) {
        return false;
    }
    if (peek() == ']') {
        ++pos;
        presence = Presence::present;
        return true;
    }
    bool valid = true;
    if (!readArrayEntries(valid)) {
        return false;
    }
    presence = valid ? Presence::present : Presence::invalid;
    return true;
}

bool TrafficLedgerDocumentReader::readArrayEntries(bool& valid) {
    for (;;) {
        if (!skipWhitespace()) {
            return false;
        }
        if (handOver && valid && bufferOffset + pos == handOverOffset) {
            if (const auto next = std::exchange(handOver, {})()) {
                // The other reader has read the rest of the array; the source goes on from there.
                bufferOffset = *next;
                mark = pos = end = 0;
                atEnd = false;
                return true;
            }
        }
        if (!readArrayEntry(valid)) {
            return false;
        }
        mark = pos;
        if (!skipWhitespace()) {
            return false;
        }
        if (expect(']')) {
            return true;
        }
        if (!expect(',')) {
            return false;
        }
    }
}

bool TrafficLedgerDocumentReader::readArrayEntry(bool& valid) {
    if (valid) {
        try {
            if (readKnownEntryInPlace()) {
                return true;
            }
        } catch (...) {
            return false;
        }
    }
    if (!scanValue()) {
        return false;
    }
    if (!valid) {
        return checkSyntax(marked()) == Decoded::value;
    }
    Decoded decoded = Decoded::malformed;
    try {
        decoded = readEntry();
    } catch (...) {
        return false;
    }
    valid = decoded == Decoded::value;
    return decoded != Decoded::malformed;
}

void TrafficLedgerDocumentReader::handOverAt(std::uint64_t offset, HandOver call) {
    handOverOffset = offset;
    handOver = std::move(call);
}

std::optional<std::uint64_t> TrafficLedgerDocumentReader::readEntriesFrom(std::uint64_t offset) {
    bufferOffset = offset;
    bool valid = true;
    if (!readArrayEntries(valid) || !valid) {
        return std::nullopt;
    }
    return bufferOffset + pos;
}

bool TrafficLedgerDocumentReader::readKnownEntryInPlace() {
    if (repeatedKeyPlaces.empty()) {
        return false;
    }
    // Where the helper ends an entry: a closing brace before the next entry or the array's end. A
    // brace found so may close something inside the entry instead; then its text up to there is no
    // key's, as a key's text closes the entry at its last byte.
    // Not further than the longest such entry: its minute and totals, and the longest key's text.
    const std::string_view available(buffer.data() + pos,
                                     std::min(end - pos, longestRepeatedKeyText + maximumWrittenPrefix));
    std::size_t close = 0;
    for (;; ++close) {
        close = available.find('}', close);
        if (close == std::string_view::npos || close + 2 >= available.size()) {
            return false;
        }
        if (available[close + 1] == ']' || (available[close + 1] == ',' && available[close + 2] == '{')) {
            break;
        }
    }
    const auto text = available.substr(0, close + 1);
    const auto written = writtenEntry(text);
    if (!written) {
        return false;
    }
    const auto found = findRepeatedKey(written->rest, keyTextHash(written->rest));
    if (!found) {
        return false;
    }
    mark = pos;
    pos += text.size();
    auto& repeated = repeatedKeyEntries[*found];
    repeated.minuteStart = written->minuteStart;
    repeated.totals = written->totals;
    sink.repeatedEntry(repeated, *found);
    return true;
}

std::optional<std::size_t> TrafficLedgerDocumentReader::findRepeatedKey(std::string_view text,
                                                                        std::uint64_t hash) const {
    if (repeatedKeySlots.empty()) {
        return std::nullopt;
    }
    const auto mask = repeatedKeySlots.size() - 1;
    const auto check = static_cast<std::uint32_t>(hash >> 32);
    for (auto at = hash & mask; repeatedKeySlots[at].key != 0; at = (at + 1) & mask) {
        const auto& slot = repeatedKeySlots[at];
        if (slot.hash != check) {
            continue;
        }
        const auto& place = repeatedKeyPlaces[slot.key - 1];
        if (place.length == text.size() &&
            std::memcmp(repeatedKeyTexts.data() + place.offset, text.data(), text.size()) == 0) {
            return slot.key - 1;
        }
    }
    return std::nullopt;
}

void TrafficLedgerDocumentReader::addRepeatedKey(std::string_view text, std::uint64_t hash) {
    // The slot of a key: where its hash points, or the next free one after it.
    const auto place = [this](std::uint64_t keyHash, std::uint32_t key) {
        const auto mask = repeatedKeySlots.size() - 1;
        auto at = keyHash & mask;
        while (repeatedKeySlots[at].key != 0) {
            at = (at + 1) & mask;
        }
        repeatedKeySlots[at] = RepeatedKeySlot{static_cast<std::uint32_t>(keyHash >> 32), key};
    };
    const auto count = repeatedKeyPlaces.size();
    if (2 * (count + 1) > repeatedKeySlots.size()) {
        repeatedKeySlots.assign(std::max<std::size_t>(64, 2 * repeatedKeySlots.size()), RepeatedKeySlot{});
        for (std::size_t key = 0; key < count; ++key) {
            place(repeatedKeyHashes[key], static_cast<std::uint32_t>(key + 1));
        }
    }
    place(hash, static_cast<std::uint32_t>(count + 1));
    repeatedKeyHashes.push_back(hash);
    repeatedKeyPlaces.push_back(RepeatedKeyText{static_cast<std::uint32_t>(repeatedKeyTexts.size()),
                                                static_cast<std::uint32_t>(text.size())});
    repeatedKeyTexts += text;
    longestRepeatedKeyText = std::max(longestRepeatedKeyText, text.size());
}

TrafficLedgerDocumentReader::Decoded TrafficLedgerDocumentReader::readEntry() {
    const auto text = marked();
    const auto written = writtenEntry(text);
    const auto hash = written ? keyTextHash(written->rest) : 0;
    if (written) {
        if (const auto found = findRepeatedKey(written->rest, hash)) {
            auto& repeated = repeatedKeyEntries[*found];
            repeated.minuteStart = written->minuteStart;
            repeated.totals = written->totals;
            sink.repeatedEntry(repeated, *found);
            return Decoded::value;
        }
    }
    json::Reader reader(text);
    const bool decoded = json::Coding<TrafficLedgerEntry>::decode(reader, entry);
    if (!reader.ok() || !reader.finish()) {
        return Decoded::malformed;
    }
    if (!decoded) {
        return Decoded::wrongType;
    }
    if (written && repeatedKeyEntries.size() < maximumRepeatedKeys &&
        repeatedKeyTexts.size() + written->rest.size() <= maximumRepeatedKeyBytes &&
        keepsMinuteAndTotals(written->rest)) {
        const auto key = repeatedKeyEntries.size();
        addRepeatedKey(written->rest, hash);
        repeatedKeyEntries.push_back(entry);
        sink.repeatedEntry(entry, key);
    } else {
        sink.entry(entry);
    }
    return Decoded::value;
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
                } else {
                    sink.member(key, marked());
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
