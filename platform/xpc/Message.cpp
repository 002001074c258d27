/*
 * Turns call and reply messages into frames, and frame bodies back into messages. Every frame
 * starts with a 4-byte little-endian body length, then a kind byte and an 8-byte sequence number.
 * A call adds a 2-byte selector length, the UTF-8 selector, a one-byte argument count and the
 * arguments. A reply adds one value. Each value is a kind tag followed by its payload. Encoding
 * refuses messages that would not fit these fields. Decoding refuses truncated input, trailing
 * bytes, unknown tags and invalid UTF-8, so every accepted body has exactly one reading.
 */
#include "platform/xpc/Message.h"

#include <bit>
#include <cstring>
#include <limits>

namespace halvern::xpc {
namespace {

enum class Kind : std::uint8_t { call = 1, reply = 2 };

class Writer {
public:
    void byte(std::uint8_t value) { bytes.push_back(value); }
    // Writes the low `width` bytes, least significant first: 0x0102 with width 2 gives 02 01.
    void little(std::uint64_t value, int width) {
        for (int index = 0; index < width; ++index) {
            bytes.push_back(static_cast<std::uint8_t>(value >> (8 * index)));
        }
    }
    void raw(const void* data, std::size_t size) {
        const auto* start = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), start, start + size);
    }
    std::vector<std::uint8_t> bytes;
};

bool isValidUtf8Text(const std::string& text) {
    return isValidUtf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The tag byte is written before any check, so on false the writer holds a partial value;
// encodeFrame then discards the whole buffer. Booleans take 1 byte, reals their 8 IEEE bits, and
// text and data a 4-byte length followed by the bytes.
bool writeValue(Writer& writer, const Value& value) {
    writer.byte(static_cast<std::uint8_t>(value.kind()));
    switch (value.kind()) {
    case ValueKind::nil:
        return true;
    case ValueKind::boolean:
        writer.byte(*value.asBoolean() ? 1 : 0);
        return true;
    case ValueKind::real:
        writer.little(std::bit_cast<std::uint64_t>(*value.asReal()), 8);
        return true;
    case ValueKind::text: {
        const auto& text = *value.asText();
        // Text longer than a frame could hold, or text that is not valid UTF-8, is refused, so
        // decoding never receives text it would reject.
        if (text.size() > maximumFrameLength || !isValidUtf8Text(text)) {
            return false;
        }
        writer.little(text.size(), 4);
        writer.raw(text.data(), text.size());
        return true;
    }
    case ValueKind::data: {
        const auto& data = *value.asData();
        if (data.size() > maximumFrameLength) {
            return false;
        }
        writer.little(data.size(), 4);
        writer.raw(data.data(), data.size());
        return true;
    }
    }
    // A kind outside the switch cannot be encoded.
    return false;
}

// Reads a body from the front; every read checks the bytes are there first.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : rest(bytes) {}

    std::optional<std::uint64_t> little(std::size_t width) {
        if (rest.size() < width) {
            return std::nullopt;
        }
        std::uint64_t value = 0;
        for (std::size_t index = 0; index < width; ++index) {
            value |= static_cast<std::uint64_t>(rest[index]) << (8 * index);
        }
        rest = rest.subspan(width);
        return value;
    }

    // The 64-bit count is checked against the bytes left before it is narrowed, so a length larger
    // than the body fails instead of wrapping.
    std::optional<std::span<const std::uint8_t>> bytes(std::uint64_t count) {
        if (rest.size() < count) {
            return std::nullopt;
        }
        const auto taken = rest.first(static_cast<std::size_t>(count));
        rest = rest.subspan(static_cast<std::size_t>(count));
        return taken;
    }

    // Reads one value into `out`; false when the bytes do not hold one.
    bool value(Value& out) {
        const auto tag = little(1);
        if (!tag) {
            return false;
        }
        switch (static_cast<ValueKind>(*tag)) {
        case ValueKind::nil:
            out = Value();
            return true;
        case ValueKind::boolean: {
            const auto flag = little(1);
            // Only 0 and 1 are accepted, so each Boolean has exactly one encoding.
            if (!flag || *flag > 1) {
                return false;
            }
            out = Value::boolean(*flag == 1);
            return true;
        }
        case ValueKind::real: {
            const auto bits = little(8);
            if (!bits) {
                return false;
            }
            // The bits are taken as they are, so NaNs and infinities decode like any other double.
            out = Value::real(std::bit_cast<double>(*bits));
            return true;
        }
        case ValueKind::text: {
            const auto content = lengthPrefixed();
            if (!content || !isValidUtf8(*content)) {
                return false;
            }
            out = Value::text(std::string(content->begin(), content->end()));
            return true;
        }
        case ValueKind::data: {
            const auto content = lengthPrefixed();
            if (!content) {
                return false;
            }
            out = Value::data(Data(content->begin(), content->end()));
            return true;
        }
        }
        return false; // an unknown tag
    }

    bool atEnd() const { return rest.empty(); }

private:
    // The 4-byte length read is checked against the remaining bytes, so an announced length past
    // the end of the body gives no value.
    std::optional<std::span<const std::uint8_t>> lengthPrefixed() {
        const auto length = little(4);
        if (!length) {
            return std::nullopt;
        }
        return bytes(*length);
    }

    std::span<const std::uint8_t> rest;
};

} // namespace

// A worked case: E2 82 AC has length 3, starts from 0x2, and builds 0x20AC, which is at least
// 0x800 and so valid. Overlong forms such as C0 80 give 0, below 0x80, and are rejected; so are
// UTF-16 surrogate values and anything above 0x10FFFF, such as F4 90 80 80.
bool isValidUtf8(std::span<const std::uint8_t> bytes) {
    std::size_t index = 0;
    while (index < bytes.size()) {
        const std::uint8_t lead = bytes[index];
        if (lead < 0x80) {
            ++index;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t codePoint = 0;
        std::uint32_t smallest = 0;
        // Stray continuation bytes (0x80–0xBF) and bytes from 0xF8 up match no lead pattern and
        // end in the final else.
        if ((lead & 0xE0) == 0xC0) {
            length = 2, codePoint = lead & 0x1F, smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, codePoint = lead & 0x0F, smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, codePoint = lead & 0x07, smallest = 0x10000;
        } else {
            return false;
        }
        // A sequence cut off at the end of the input is rejected before its continuation bytes are
        // read.
        if (bytes.size() - index < length) {
            return false;
        }
        for (std::size_t next = 1; next < length; ++next) {
            const std::uint8_t continuation = bytes[index + next];
            if ((continuation & 0xC0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (continuation & 0x3F);
        }
        if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        index += length;
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> encodeFrame(const Message& message) {
    Writer writer;
    // The body length is known only once everything has been written, so four zero bytes hold its
    // place.
    writer.little(0, 4); // the length, filled in below
    if (const auto* call = std::get_if<CallMessage>(&message)) {
        // The limits match the 2-byte selector-length field and the 1-byte argument count, so a
        // size can never be truncated while it is written.
        if (call->selector.size() > std::numeric_limits<std::uint16_t>::max() ||
            call->arguments.size() > 255 || !isValidUtf8Text(call->selector)) {
            return std::nullopt;
        }
        writer.byte(static_cast<std::uint8_t>(Kind::call));
        writer.little(call->sequence, 8);
        writer.little(call->selector.size(), 2);
        writer.raw(call->selector.data(), call->selector.size());
        writer.byte(static_cast<std::uint8_t>(call->arguments.size()));
        for (const auto& argument : call->arguments) {
            if (!writeValue(writer, argument)) {
                return std::nullopt;
            }
        }
    } else {
        const auto& reply = std::get<ReplyMessage>(message);
        writer.byte(static_cast<std::uint8_t>(Kind::reply));
        writer.little(reply.sequence, 8);
        if (!writeValue(writer, reply.value)) {
            return std::nullopt;
        }
    }
    // The length leaves out its own 4 bytes: a reply with a nil value is 1 kind byte, 8 sequence
    // bytes and 1 tag byte, so 10.
    const auto length = writer.bytes.size() - 4;
    if (length > maximumFrameLength) {
        return std::nullopt;
    }
    for (int index = 0; index < 4; ++index) {
        writer.bytes[index] = static_cast<std::uint8_t>(length >> (8 * index));
    }
    return std::move(writer.bytes);
}

std::optional<Message> decodeBody(std::span<const std::uint8_t> body) {
    Reader reader(body);
    // Both fields are read before either is checked, so any body shorter than 9 bytes fails here.
    const auto kind = reader.little(1);
    const auto sequence = reader.little(8);
    if (!kind || !sequence) {
        return std::nullopt;
    }
    if (*kind == static_cast<std::uint8_t>(Kind::call)) {
        CallMessage call;
        call.sequence = *sequence;
        const auto selectorLength = reader.little(2);
        // The selector is read only if its length could be read; otherwise it stays empty and is
        // caught by the check below.
        const auto selector = selectorLength ? reader.bytes(*selectorLength) : std::nullopt;
        const auto count = reader.little(1);
        if (!selector || !count || !isValidUtf8(*selector)) {
            return std::nullopt;
        }
        call.selector.assign(selector->begin(), selector->end());
        // The count is at most 255. A count larger than the values present fails at the first
        // value that is missing.
        call.arguments.resize(static_cast<std::size_t>(*count));
        for (auto& argument : call.arguments) {
            if (!reader.value(argument)) {
                return std::nullopt;
            }
        }
        // Bytes left over after the last argument make the whole body invalid, not just ignored.
        if (!reader.atEnd()) {
            return std::nullopt;
        }
        return call;
    }
    if (*kind == static_cast<std::uint8_t>(Kind::reply)) {
        ReplyMessage reply{*sequence, Value()};
        if (!reader.value(reply.value) || !reader.atEnd()) {
            return std::nullopt;
        }
        return reply;
    }
    // Any kind byte other than call or reply is refused.
    return std::nullopt;
}

} // namespace halvern::xpc
