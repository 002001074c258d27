// A byte stream from a peer, cut into frames as a connection reads it: nothing crashes or allocates beyond
// what arrived, and every body that decodes encodes back to the very same frame.
#include "platform/xpc/FrameReader.h"
#include "platform/xpc/Message.h"

#include <cstdlib>
#include <cstring>

using namespace halvern::xpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the size of the pieces the stream arrives in.
    const std::size_t piece = 1 + data[0] % 64;
    FrameReader reader;
    std::size_t bodies = 0;
    for (std::size_t offset = 1; offset < size; offset += piece) {
        reader.append({data + offset, std::min(piece, size - offset)});
        while (auto body = reader.next()) {
            ++bodies;
            const auto message = decodeBody(*body);
            if (!message) {
                continue;
            }
            const auto frame = encodeFrame(*message);
            if (!frame || frame->size() != body->size() + 4 ||
                std::memcmp(frame->data() + 4, body->data(), body->size()) != 0) {
                std::abort();
            }
        }
        if (reader.overflowed()) {
            break;
        }
    }
    if (reader.pending() > size) {
        std::abort();
    }
    return 0;
}
