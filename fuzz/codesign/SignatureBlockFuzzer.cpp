// The signature at the end of a file: reading never crashes, reading from memory and from an open
// file agree, and a block that reads encodes back to the same bytes.
#include "platform/codesign/SignatureBlock.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

using namespace halvern::codesign;

namespace {

bool sameBlock(const SignatureBlock& a, const SignatureBlock& b) {
    return a.identifier == b.identifier && a.teamIdentifier == b.teamIdentifier && a.digest == b.digest &&
           a.infoPlist == b.infoPlist && a.signature == b.signature;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (const auto block = SignatureBlock::parse(bytes)) {
        const auto encoded = block->encodeWithTrailer();
        if (!encoded || encoded->size() != size + SignatureBlock::trailerLength ||
            std::memcmp(encoded->data(), data, size) != 0) {
            std::abort();
        }
    }

    const auto fromMemory = readAppendedSignature(bytes);
    static const int file = ::memfd_create("signature-fuzzer", MFD_CLOEXEC);
    if (file < 0 || ::ftruncate(file, 0) != 0 ||
        (size > 0 && ::pwrite(file, data, size, 0) != ssize_t(size))) {
        std::abort();
    }
    const auto fromFile = readAppendedSignature(file);
    if (fromMemory.status != fromFile.status || bool(fromMemory) != bool(fromFile)) {
        std::abort();
    }
    if (fromMemory) {
        if (fromMemory->signedLength != fromFile->signedLength ||
            !sameBlock(fromMemory->block, fromFile->block) || fromMemory->signedLength > size) {
            std::abort();
        }
    }
    return 0;
}
