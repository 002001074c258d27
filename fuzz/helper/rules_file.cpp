// The stored rules, as the helper reads them at start-up and serves them: what decodes encodes
// again to the same document, and the served document carries the same rules.
#include "helper/daemon/PublishedTrafficRules.h"

#include <cstdlib>

using namespace halvern;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto rules = json::decode<PublishedTrafficRules>(text);
    if (!rules) {
        return 0;
    }
    const auto encoded = json::encode(*rules);
    const auto again = encoded ? json::decode<PublishedTrafficRules>(*encoded) : std::nullopt;
    if (!again || !(*again == *rules)) {
        std::abort();
    }
    const auto served = json::encode(TrafficAccessRules{2, rules->revision, rules->blockedIdentifiers,
                                                        rules->historyPolicy, Uuid::random().text()});
    const auto read = served ? json::decode<TrafficAccessRules>(*served) : std::nullopt;
    if (!read || read->revision != rules->revision || read->blockedIdentifiers != rules->blockedIdentifiers ||
        !(read->historyPolicy == rules->historyPolicy)) {
        std::abort();
    }
    return 0;
}
