#pragma once

#include "shared/foundation/Json.h"
#include "shared/foundation/Record.h"
#include "shared/records/TrafficHistoryPolicy.h"

#include <cstdint>
#include <string>
#include <vector>

namespace halvern {

// The rules as the helper serves them to the extension.
struct TrafficAccessRules {
    static constexpr std::int64_t currentSchemaVersion = 2;

    std::int64_t schemaVersion = currentSchemaVersion;
    // A UUID in its standard text form, naming the publication.
    std::string revision;
    std::vector<std::string> blockedIdentifiers;
    TrafficHistoryPolicy historyPolicy;

    auto fields() const { return std::tie(schemaVersion, revision, blockedIdentifiers, historyPolicy); }
    friend bool operator==(const TrafficAccessRules& a, const TrafficAccessRules& b) {
        return sameFields(a, b);
    }
};

} // namespace halvern

namespace halvern::json {

template <>
struct Coding<TrafficAccessRules> {
    static TrafficAccessRules decode(const Value& value);
    static void encode(Writer& writer, const TrafficAccessRules& rules);
};

} // namespace halvern::json
