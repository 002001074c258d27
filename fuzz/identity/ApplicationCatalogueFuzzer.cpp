// The published application catalogue: decoding never crashes; whatever decodes encodes and reads
// back equal, and its normalised form holds one descriptor per owner, sorted, and is stable.
#include "shared/ownership/TextOrder.h"
#include "shared/ownership/UniversalApplicationCatalogue.h"

#include <cstdlib>
#include <string_view>

using namespace halvern;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Catalogue = std::vector<UniversalApplicationDescriptor>;
    const auto decoded = json::decode<Catalogue>(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!decoded) {
        return 0;
    }
    const auto text = json::encode(*decoded);
    if (!text) {
        std::abort();
    }
    const auto again = json::decode<Catalogue>(*text);
    if (!again || *again != *decoded) {
        std::abort();
    }

    const auto normalised = deduplicatedDescriptors(*decoded);
    if (normalised.size() > decoded->size() || deduplicatedDescriptors(normalised) != normalised) {
        std::abort();
    }
    for (std::size_t i = 1; i < normalised.size(); ++i) {
        const auto& before = normalised[i - 1].owner;
        const auto& after = normalised[i].owner;
        if (textPrecedes(after.bundleIdentifier, before.bundleIdentifier) || (before == after)) {
            std::abort();
        }
    }
    return 0;
}
