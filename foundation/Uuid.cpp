/*
 * Makes, reads and writes version 4 UUIDs held as 16 bytes: random draws them from the kernel and
 * stamps the version and variant bits, parse turns 36-character dashed text of either case into
 * bytes, and text writes them back in upper case.
 */
#include "foundation/Uuid.h"

#include "foundation/Hashing.h"
#include "foundation/Text.h"

#include <cstdlib>
#include <sys/random.h>

namespace halvern {
namespace {

bool isDashPosition(std::size_t index) {
    return index == 8 || index == 13 || index == 18 || index == 23;
}

} // namespace

Uuid Uuid::random() {
    Uuid uuid;
    std::size_t filled = 0;
    while (filled < uuid.bytes.size()) {
        // getrandom may return fewer bytes than asked, so the loop asks again for the rest.
        const auto got = ::getrandom(uuid.bytes.data() + filled, uuid.bytes.size() - filled, 0);
        if (got < 0) {
            std::abort(); // the kernel's random source does not fail once the system is up
        }
        filled += static_cast<std::size_t>(got);
    }
    // Byte 6 gets high nibble 4, so a drawn 0x9C becomes 0x4C and text position 14 reads '4'; byte
    // 8 gets top bits 10.
    uuid.bytes[6] = static_cast<uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
    uuid.bytes[8] = static_cast<uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) {
        return std::nullopt;
    }
    Uuid uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (isDashPosition(i)) {
            if (text[i] != '-') {
                return std::nullopt;
            }
            ++i;
            continue;
        }
        const int high = halvern::text::hexDigitValue(text[i]);
        const int low = halvern::text::hexDigitValue(text[i + 1]);
        // Each byte is two hex digits; a pair reaching a dash position is refused, so 32 digits
        // fill the 16 bytes.
        if (high < 0 || low < 0 || isDashPosition(i + 1)) {
            return std::nullopt;
        }
        uuid.bytes[byte++] = static_cast<uint8_t>(high << 4 | low);
        i += 2;
    }
    return uuid;
}

std::string Uuid::text() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

} // namespace halvern

std::size_t std::hash<halvern::Uuid>::operator()(const halvern::Uuid& uuid) const noexcept {
    // Hashes the 16 raw bytes, matching the defaulted byte-wise equality.
    return halvern::hashBytes(
        std::string_view(reinterpret_cast<const char*>(uuid.bytes.data()), uuid.bytes.size()));
}
