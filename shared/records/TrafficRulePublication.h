#pragma once

#include "foundation/Json.h"
#include "foundation/Record.h"
#include "shared/records/TrafficHistoryPolicy.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern {

// What the application publishes: the rule identifiers to block and the history policy.
struct TrafficRulePublication {
    static constexpr std::size_t maximumBytes = 262'144;
    static constexpr std::size_t maximumIdentifiers = 4'096;
    static constexpr std::size_t maximumIdentifierBytes = 1'024;

    // In the application's order.
    std::vector<std::string> blockedIdentifiers;
    TrafficHistoryPolicy historyPolicy;

    auto fields() const { return std::tie(blockedIdentifiers, historyPolicy); }
    friend bool operator==(const TrafficRulePublication& a, const TrafficRulePublication& b) {
        return sameFields(a, b);
    }
};

// At most 4,096 identifiers, each 1 to 1,024 bytes of UTF-8; duplicates count.
bool areAcceptableBlockedIdentifiers(const std::vector<std::string>& identifiers);

// JSON text of at most 262,144 bytes.
bool isAcceptableRulePublicationSize(std::size_t bytes);

// The publication that a receiver takes from this JSON text: within the size, decodable, with
// acceptable identifiers and a valid policy; otherwise nothing.
std::optional<TrafficRulePublication> acceptedRulePublication(std::string_view text);

} // namespace halvern

namespace halvern::json {

template <>
struct Coding<TrafficRulePublication> : RecordCoding<TrafficRulePublication> {
    static constexpr auto fields =
        json::fields(required("blockedIdentifiers", &TrafficRulePublication::blockedIdentifiers),
                     required("historyPolicy", &TrafficRulePublication::historyPolicy));
};

} // namespace halvern::json
