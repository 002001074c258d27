#include "platform/xpc/FrameReader.h"

#include "platform/xpc/Message.h"

namespace halvern::xpc {

void FrameReader::append(std::span<const std::uint8_t> bytes) {
    if (tooLarge) {
        return;
    }
    // Drop what was handed out before growing, so the buffer holds at most one partial frame and the new
    // bytes.
    if (consumed > 0 && consumed == buffer.size()) {
        buffer.clear();
        consumed = 0;
    } else if (consumed > 65'536 && consumed * 2 > buffer.size()) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
        consumed = 0;
    }
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

std::optional<std::size_t> FrameReader::announcedFrameSize() const {
    if (pending() < 4) {
        return std::nullopt;
    }
    const auto* head = buffer.data() + consumed;
    const std::uint32_t length =
        static_cast<std::uint32_t>(head[0]) | (static_cast<std::uint32_t>(head[1]) << 8) |
        (static_cast<std::uint32_t>(head[2]) << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
    return 4 + static_cast<std::size_t>(length);
}

std::optional<std::vector<std::uint8_t>> FrameReader::next() {
    if (tooLarge || pending() < 4) {
        return std::nullopt;
    }
    const auto* head = buffer.data() + consumed;
    const std::uint32_t length =
        static_cast<std::uint32_t>(head[0]) | (static_cast<std::uint32_t>(head[1]) << 8) |
        (static_cast<std::uint32_t>(head[2]) << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
    if (length > maximumFrameLength) {
        tooLarge = true;
        return std::nullopt;
    }
    if (pending() - 4 < length) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> body(head + 4, head + 4 + length);
    consumed += 4 + static_cast<std::size_t>(length);
    return body;
}

} // namespace halvern::xpc
