#pragma once

#include "shared/foundation/Json.h"
#include "shared/foundation/Record.h"
#include "shared/foundation/Uuid.h"
#include "shared/records/TrafficHistoryPolicy.h"

#include <cstdint>
#include <string>
#include <vector>

namespace halvern {

// The rules as the helper stores them in its rules file.
struct PublishedTrafficRules {
    // New for every accepted publication, also when nothing else changed.
    Uuid revision;
    // Each once, in ascending order.
    std::vector<std::string> blockedIdentifiers;
    // The policy in force after the publication.
    TrafficHistoryPolicy historyPolicy;

    auto fields() const { return std::tie(revision, blockedIdentifiers, historyPolicy); }
    friend bool operator==(const PublishedTrafficRules& a, const PublishedTrafficRules& b) {
        return sameFields(a, b);
    }
};

// The rules as the helper serves them to the extension.
struct TrafficAccessRules {
    static constexpr std::int64_t currentSchemaVersion = 2;

    std::int64_t schemaVersion = currentSchemaVersion;
    Uuid revision;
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
struct Coding<PublishedTrafficRules> {
    static PublishedTrafficRules decode(const Value& value);
    static void encode(Writer& writer, const PublishedTrafficRules& rules);
};

template <>
struct Coding<TrafficAccessRules> {
    static TrafficAccessRules decode(const Value& value);
    static void encode(Writer& writer, const TrafficAccessRules& rules);
};

} // namespace halvern::json
