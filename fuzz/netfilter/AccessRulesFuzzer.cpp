// The rules document the extension reads from the helper: whatever arrives decodes or is refused, and a
// document that decodes encodes to one that decodes to the same rules.
#include "shared/records/TrafficAccessRules.h"

#include <cstdlib>

using namespace halvern;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto rules = json::decode<TrafficAccessRules>({reinterpret_cast<const char*>(data), size});
    if (!rules) {
        return 0;
    }
    const auto text = json::encode(*rules);
    if (!text) {
        return 0; // a policy time that is not finite cannot be written
    }
    const auto again = json::decode<TrafficAccessRules>(*text);
    if (!again || !(*again == *rules)) {
        std::abort();
    }
    return 0;
}
