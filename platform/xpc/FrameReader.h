#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace halvern::xpc {

// Cuts a byte stream into frame bodies. The length is checked before anything is kept for the body, and the
// body grows only as its bytes arrive, so a peer cannot make the reader allocate more than it sent.
class FrameReader {
public:
    // Adds bytes read from the stream.
    void append(std::span<const std::uint8_t> bytes);

    // The next complete frame body, if one has arrived.
    std::optional<std::vector<std::uint8_t>> next();

    // Whether the stream announced a frame above maximumFrameLength; the stream is then unusable.
    bool overflowed() const { return tooLarge; }

    // Bytes held that do not yet form a frame.
    std::size_t pending() const { return buffer.size() - consumed; }

    // The whole size (length field included) of the frame being received, once its length has arrived.
    std::optional<std::size_t> announcedFrameSize() const;

private:
    std::vector<std::uint8_t> buffer; // received bytes not yet handed out, from `consumed` on
    std::size_t consumed = 0;
    bool tooLarge = false;
};

} // namespace halvern::xpc
