#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace halvern::xpc {

// Cuts a byte stream into frame bodies. The length is checked before anything is kept for the body, and the
// body grows only as its bytes arrive, so a peer cannot make the reader allocate much more than it sent.
// Each byte is copied once, into its own body, which is handed out as it is.
class FrameReader {
public:
    // Adds bytes read from the stream.
    void append(std::span<const std::uint8_t> bytes);

    // The next complete frame body, if one has arrived (those that arrived before an oversized length too).
    std::optional<std::vector<std::uint8_t>> next();

    // Whether the stream announced a frame above maximumFrameLength; the stream is then unusable.
    bool overflowed() const { return tooLarge; }

    // Bytes held that have not been handed out (length fields included).
    std::size_t pending() const { return held; }

    // The whole size (length field included) of the frame being received, once its length has arrived.
    std::optional<std::size_t> announcedFrameSize() const;

private:
    std::array<std::uint8_t, 4> length{};          // the length field under way
    std::size_t lengthBytes = 0;                   // how much of it has arrived
    std::optional<std::vector<std::uint8_t>> body; // the body under way, once its length is known
    std::size_t bodyLength = 0;
    std::deque<std::vector<std::uint8_t>> complete; // bodies not yet handed out
    std::size_t held = 0;
    bool tooLarge = false;
};

} // namespace halvern::xpc
