#pragma once

#include "platform/xpc/Value.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

// The frames that carry calls and replies over a service socket. A frame is a 4-byte little-endian length N,
// then N bytes of body. A body is the kind (1 call, 2 reply) and an 8-byte little-endian sequence number,
// then for a call the selector (2-byte LE length and UTF-8), an argument count (1 byte) and the arguments,
// for a reply one value. A value is its tag byte and content: nil nothing; Boolean 1 byte 0 or 1; double
// 8 bytes IEEE 754 LE; text and data a 4-byte LE length and the bytes (text in UTF-8).
namespace halvern::xpc {

// The largest frame body a connection accepts; a longer one closes the connection.
inline constexpr std::uint32_t maximumFrameLength = 33'554'432;

struct CallMessage {
    std::uint64_t sequence = 0;
    std::string selector;
    std::vector<Value> arguments;
};

struct ReplyMessage {
    std::uint64_t sequence = 0;
    Value value;
};

using Message = std::variant<CallMessage, ReplyMessage>;

// The whole frame, length first. None when the message cannot be framed: a selector longer than 65,535
// bytes, more than 255 arguments, text that is not UTF-8, or a body above maximumFrameLength.
std::optional<std::vector<std::uint8_t>> encodeFrame(const Message& message);

// The message of one frame body. None when the body is malformed: unknown kind or tag, a length beyond the
// body, bytes left over, a Boolean other than 0 or 1, text (or a selector) that is not UTF-8.
std::optional<Message> decodeBody(std::span<const std::uint8_t> body);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool isValidUtf8(std::span<const std::uint8_t> bytes);

} // namespace halvern::xpc
