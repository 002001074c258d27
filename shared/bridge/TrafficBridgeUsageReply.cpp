#include "shared/bridge/TrafficBridgeUsageReply.h"

#include "foundation/Saturating.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace halvern {
namespace {

std::size_t encodedSize(const auto& value) {
    const auto text = json::encode(value);
    return text ? text->size() : 0;
}

} // namespace

BoundedUsageReply encodeWithin(TrafficBridgeUsageReply reply, std::size_t maximumBytes,
                               std::size_t maximumRegistryBytes) {
    BoundedUsageReply bounded;
    bounded.identifiers = reply.totalsByIdentifier.size();
    auto whole = json::encode(reply);
    if (!whole || whole->size() <= maximumBytes) {
        bounded.text = std::move(whole);
        return bounded;
    }

    // What every reply holds: its braces and member names, and the registry when it is not too large.
    std::size_t fixed = encodedSize(TrafficBridgeUsageReply{});
    if (reply.ownerRegistry) {
        const auto registry = encodedSize(*reply.ownerRegistry);
        if (registry == 0 || registry > maximumRegistryBytes) {
            reply.ownerRegistry.reset();
            bounded.registryLeftOut = true;
        } else {
            fixed += std::string_view(R"(,"ownerRegistry":)").size() + registry;
        }
    }

    // Each identifier with the room its totals and source rows take.
    struct Identifier {
        std::string_view name;
        std::int64_t bytes = 0;
        std::size_t room = 0;
    };
    std::vector<Identifier> identifiers;
    identifiers.reserve(reply.totalsByIdentifier.size());
    std::unordered_map<std::string_view, std::size_t> positions;
    for (const auto& [name, totals] : reply.totalsByIdentifier) {
        positions.emplace(name, identifiers.size());
        // "name":{totals} and a comma.
        identifiers.push_back(Identifier{name, saturatingAdd(totals.inbound, totals.outbound),
                                         encodedSize(name) + 1 + encodedSize(totals) + 1});
    }
    for (const auto& row : reply.sources) {
        auto found = positions.find(row.bundleIdentifier);
        if (found == positions.end()) {
            found = positions.emplace(row.bundleIdentifier, identifiers.size()).first;
            identifiers.push_back(Identifier{row.bundleIdentifier, 0, 0});
        }
        identifiers[found->second].room += encodedSize(row) + 1;
    }
    std::sort(identifiers.begin(), identifiers.end(), [](const Identifier& a, const Identifier& b) {
        return a.bytes != b.bytes ? a.bytes > b.bytes : a.name < b.name;
    });

    // The largest first, up to the first that does not fit: no identifier left out has more bytes
    // than one kept.
    std::size_t kept = 0;
    for (std::size_t room = fixed; kept < identifiers.size() && room + identifiers[kept].room <= maximumBytes;
         ++kept) {
        room += identifiers[kept].room;
    }
    for (;;) {
        std::unordered_map<std::string_view, bool> keeps;
        for (std::size_t i = 0; i < kept; ++i) {
            keeps.emplace(identifiers[i].name, true);
        }
        TrafficBridgeUsageReply shorter;
        shorter.ownerRegistry = reply.ownerRegistry;
        for (const auto& [name, totals] : reply.totalsByIdentifier) {
            if (keeps.count(name) != 0) {
                shorter.totalsByIdentifier.emplace(name, totals);
            }
        }
        for (const auto& row : reply.sources) {
            if (keeps.count(row.bundleIdentifier) != 0) {
                shorter.sources.push_back(row);
            }
        }
        auto text = json::encode(shorter);
        // The room is measured exactly; should it still be too much, fewer identifiers go.
        if (!text || text->size() <= maximumBytes || kept == 0) {
            bounded.text = std::move(text);
            bounded.identifiersLeftOut = bounded.identifiers - shorter.totalsByIdentifier.size();
            return bounded;
        }
        kept /= 2;
    }
}

} // namespace halvern
