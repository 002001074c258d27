#pragma once

#include "shared/ownership/ObservedOwnerRegistry.h"
#include "foundation/Json.h"
#include "foundation/Record.h"
#include "shared/records/TrafficDetailTotals.h"
#include "shared/records/TrafficSourceUsage.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvern {

// The reply of every usage query.
struct TrafficBridgeUsageReply {
    // Bytes per traffic identifier over the window, every source and network together.
    std::map<std::string, TrafficByteTotals> totalsByIdentifier;
    // The observed owners as the extension last stored them; absent when none can be read.
    std::optional<ObservedOwnerRegistry> ownerRegistry;
    // Bytes per identifier and source.
    std::vector<TrafficSourceUsage> sources;

    auto fields() const { return std::tie(totalsByIdentifier, ownerRegistry, sources); }
    friend bool operator==(const TrafficBridgeUsageReply& a, const TrafficBridgeUsageReply& b) {
        return sameFields(a, b);
    }
};

// The JSON text of a usage reply within `maximumBytes`, so that it can always be sent. A reply that
// would be larger keeps the identifiers of the most bytes, each with its totals and all its source
// rows, and leaves out those of fewer bytes than every one kept; an owner registry larger than
// `maximumRegistryBytes` is left out too (the app keeps the one it has). Nothing when it cannot
// be encoded.
struct BoundedUsageReply {
    std::optional<std::string> text;
    // Of how many identifiers.
    std::size_t identifiers = 0;
    std::size_t identifiersLeftOut = 0;
    bool registryLeftOut = false;
};
BoundedUsageReply encodeWithin(TrafficBridgeUsageReply reply, std::size_t maximumBytes,
                               std::size_t maximumRegistryBytes);

} // namespace halvern

namespace halvern::json {

template <>
struct Coding<TrafficBridgeUsageReply> : RecordCoding<TrafficBridgeUsageReply> {
    static constexpr auto fields =
        json::fields(required("totalsByIdentifier", &TrafficBridgeUsageReply::totalsByIdentifier),
                     optional("ownerRegistry", &TrafficBridgeUsageReply::ownerRegistry),
                     required("sources", &TrafficBridgeUsageReply::sources));
};

} // namespace halvern::json
