/*
 * Compares names with the help of ICU. Text is decoded one UTF-8 scalar at a time, and scalars are
 * kept or dropped by Unicode general category. Kept scalars are copied as their original bytes, so
 * results stay UTF-8. Normalised names feed both the generic-name test and name matching, and
 * identifier segments reuse that same generic test.
 */
#include "extension/identity/OwnershipNames.h"

#include "foundation/Text.h"

#include <algorithm>
#include <array>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace halvern::ownershipNames {
namespace {

constexpr std::array<std::string_view, 16> genericExecutableNames{
    "helper", "updater", "update", "renderer", "render", "node",     "python",  "python3",
    "curl",   "service", "daemon", "agent",    "worker", "launcher", "process", "app",
};

constexpr std::array<std::string_view, 5> ignoredIdentifierSegments{"com", "net", "org", "app",
                                                                    "application"};

// U8_NEXT moves `offset` past one scalar. An ill-formed sequence gives a negative scalar, which
// both category tests reject, so invalid bytes are dropped. `visit` receives the raw bytes of each
// scalar.
template <typename Visit>
void forEachScalar(std::string_view text, Visit visit) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        const std::int32_t start = offset;
        UChar32 scalar;
        U8_NEXT(bytes, offset, length, scalar);
        visit(scalar, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
    }
}

bool isLetterMarkOrNumber(UChar32 scalar) {
    return scalar >= 0 && (U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isLetterOrNumber(UChar32 scalar) {
    // Marks count here as separators, unlike in isLetterMarkOrNumber. That is why identifiers are
    // composed first, so an accented letter stays inside its segment.
    return scalar >= 0 && (U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

} // namespace

bool isGenericExecutableName(std::string_view normalized) {
    return std::find(genericExecutableNames.begin(), genericExecutableNames.end(), normalized) !=
           genericExecutableNames.end();
}

// For example, "Node.js Helper" becomes "nodejshelper", which is not generic, while "Node" becomes
// "node", which is.
std::string normalizedName(std::string_view name) {
    std::string out;
    forEachScalar(text::lowercased(name), [&](UChar32 scalar, std::string_view bytes) {
        if (isLetterMarkOrNumber(scalar)) {
            out.append(bytes);
        }
    });
    return out;
}

std::vector<std::string> bundleIdentifierSegments(std::string_view identifier) {
    std::vector<std::string> segments;
    std::string piece;
    std::size_t pieceLength = 0;
    const auto finish = [&] {
        // pieceLength counts scalars, not bytes. The ignored segments are matched against the raw
        // piece, while the generic test uses its normalised form.
        if (pieceLength >= 3 && !isGenericExecutableName(normalizedName(piece)) &&
            std::find(ignoredIdentifierSegments.begin(), ignoredIdentifierSegments.end(), piece) ==
                ignoredIdentifierSegments.end()) {
            segments.push_back(piece);
        }
        piece.clear();
        pieceLength = 0;
    };
    // Canonical composition first, so that a letter with a combining accent is one character.
    forEachScalar(text::canonicalForm(text::lowercased(identifier)),
                  [&](UChar32 scalar, std::string_view bytes) {
                      if (isLetterOrNumber(scalar)) {
                          piece.append(bytes);
                          ++pieceLength;
                      } else {
                          finish();
                      }
                  });
    // Flushes the last piece, which ends at the end of the text rather than at a separator.
    finish();
    return segments;
}

bool matchesNonGenericName(std::string_view a, std::string_view b) {
    const auto left = normalizedName(a);
    // Only `left` is tested for emptiness and genericity.
    return !left.empty() && text::canonicallyEqual(left, normalizedName(b)) && !isGenericExecutableName(left);
}

} // namespace halvern::ownershipNames
