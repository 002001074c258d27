#pragma once

#include "app/coordination/bridge-client/TrafficBridgeClient.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// How the client reads the helper's replies. Pure functions of their input.
namespace halvern {

// A usage reply as the app reads it: `sources` may be missing (read as none), a negative byte count is
// read as 0; nothing when the text does not decode.
std::optional<TrafficBridgeUsageReply> decodeUsageReply(const std::string& text);

// A details reply as the app reads it: every negative byte count (totals, live totals, sources, records)
// is read as 0; nothing when the text does not decode.
std::optional<TrafficDetailsReply> decodeDetailsReply(const std::string& text);

// Bytes in and out of every identifier; negative counts add nothing and the sum stops at the largest
// 64-bit count.
std::int64_t quotaTotal(const TrafficTotalsByIdentifier& totals);

// The source lines of one row from the source rows of a usage reply grouped by identifier (see
// trafficSourceRows), less the bytes `leftOut` of each identifier.
std::string sourceSummary(const std::string& identifier,
                          const std::map<std::string, std::vector<TrafficSourceUsage>>& sourcesByIdentifier,
                          const TrafficTotalsByIdentifier& leftOut = {});

} // namespace halvern
