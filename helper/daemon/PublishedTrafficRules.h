#pragma once

#include "foundation/Json.h"
#include "foundation/Record.h"
#include "foundation/Uuid.h"
#include "shared/records/TrafficAccessRules.h"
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

} // namespace halvern

namespace halvern::json {

template <>
struct Coding<PublishedTrafficRules> : RecordCoding<PublishedTrafficRules> {
    static constexpr auto fields =
        json::fields(required("revision", &PublishedTrafficRules::revision),
                     required("blockedIdentifiers", &PublishedTrafficRules::blockedIdentifiers),
                     required("historyPolicy", &PublishedTrafficRules::historyPolicy));
};

} // namespace halvern::json
