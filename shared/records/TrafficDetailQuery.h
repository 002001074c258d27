#pragma once

#include "foundation/Json.h"
#include "foundation/Record.h"

#include <cstddef>
#include <string>
#include <vector>

namespace halvern {

// The question of a detail query; the window's start and end travel beside it.
struct TrafficDetailQuery {
    static constexpr std::size_t maximumIdentifiers = 4'096;

    // An application's identifier or the members of a service group.
    std::vector<std::string> identifiers;
    // Whether sources and records leave out a partial first minute of the window.
    bool excludesInitialMinute = false;

    auto fields() const { return std::tie(identifiers, excludesInitialMinute); }
    friend bool operator==(const TrafficDetailQuery& a, const TrafficDetailQuery& b) {
        return sameFields(a, b);
    }
};

} // namespace halvern

namespace halvern::json {

template <>
struct Coding<TrafficDetailQuery> : RecordCoding<TrafficDetailQuery> {
    static constexpr auto fields =
        json::fields(required("identifiers", &TrafficDetailQuery::identifiers),
                     required("excludesInitialMinute", &TrafficDetailQuery::excludesInitialMinute));
};

} // namespace halvern::json
