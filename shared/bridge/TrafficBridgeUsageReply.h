#pragma once

#include "shared/ownership/ObservedOwnerRegistry.h"
#include "shared/foundation/Json.h"
#include "shared/foundation/Record.h"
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
