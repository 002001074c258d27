/*
 * Cuts a stream of 4-byte little-endian lengths, each followed by that many body bytes, into a
 * queue of complete bodies. append fills the length field, then the body, and moves each finished
 * body into complete. next hands the bodies out in arrival order and lowers held.
 * announcedFrameSize gives the size of the frame under way so it can be budgeted.
 */
#include "platform/xpc/FrameReader.h"

#include "platform/xpc/Message.h"

#include <algorithm>

namespace halvern::xpc {

namespace {

// Room a body starts with; it doubles from there as its bytes arrive.
constexpr std::size_t initialBodyRoom = 65'536;

} // namespace

void FrameReader::append(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty() && !tooLarge) {
        if (!body) {
            // A length field may arrive split across reads; this takes only the bytes it still
            // lacks.
            const auto taken = std::min(bytes.size(), length.size() - lengthBytes);
            std::copy_n(bytes.begin(), taken, length.begin() + static_cast<std::ptrdiff_t>(lengthBytes));
            lengthBytes += taken;
            held += taken;
            bytes = bytes.subspan(taken);
            if (lengthBytes < length.size()) {
                return;
            }
            // Little-endian: bytes 0x10, 0, 0, 0 give a body length of 16.
            bodyLength = static_cast<std::size_t>(length[0]) | (static_cast<std::size_t>(length[1]) << 8) |
                         (static_cast<std::size_t>(length[2]) << 16) |
                         (static_cast<std::size_t>(length[3]) << 24);
            // Once set, tooLarge ends this append and every later one. Bodies completed earlier
            // stay in complete for next.
            if (bodyLength > maximumFrameLength) {
                tooLarge = true;
                return;
            }
            body.emplace();
            // A 1 MiB body starts with 65,536 bytes of room and grows as its bytes arrive.
            body->reserve(std::min(bodyLength, initialBodyRoom));
        }
        const auto taken = std::min(bytes.size(), bodyLength - body->size());
        body->insert(body->end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
        held += taken;
        bytes = bytes.subspan(taken);
        // A zero length completes here at once, as an empty body, even when no bytes remain.
        if (body->size() == bodyLength) {
            complete.push_back(std::move(*body));
            body.reset();
            lengthBytes = 0;
        }
    }
}

std::optional<std::vector<std::uint8_t>> FrameReader::next() {
    if (complete.empty()) {
        return std::nullopt;
    }
    auto next = std::move(complete.front());
    complete.pop_front();
    // held also counted the four length bytes, so they are subtracted with the body.
    held -= next.size() + length.size();
    return next;
}

std::optional<std::size_t> FrameReader::announcedFrameSize() const {
    if (!body) {
        return std::nullopt;
    }
    return length.size() + bodyLength;
}

} // namespace halvern::xpc
