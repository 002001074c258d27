#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace halvern {

// One point of the live graph: the rates of one tick.
struct LiveTrafficSample {
    // New for every sample.
    std::uint64_t id = 0;
    // When it was taken, seconds since 1970.
    double date = 0;
    std::int64_t inboundPerSecond = 0;
    std::int64_t outboundPerSecond = 0;
    // The seconds it covers: from the tick before it (0 for the tick that starts sampling).
    double seconds = 0;

    friend bool operator==(const LiveTrafficSample&, const LiveTrafficSample&) = default;
};

// Bytes in each direction, as whole or fractional counts of rates times seconds.
struct LiveTrafficBytes {
    double inbound = 0;
    double outbound = 0;
};

// The bytes the samples dated after `since` and no later than `until` stand for: each one's rates over
// the seconds it covers.
LiveTrafficBytes liveTrafficBytes(const std::vector<LiveTrafficSample>& samples, double since, double until);

// The average rate of the minute that ends at the newest sample (of less while sampling has run for
// less): the bytes of the samples dated within it over the seconds they cover, so that a second without
// traffic counts as nothing moved and a late tick as the seconds it really covers. Whole bytes a second;
// nothing with fewer than 2 samples or when they cover no time.
std::optional<std::int64_t> liveAverageRate(const std::vector<LiveTrafficSample>& samples,
                                            std::int64_t LiveTrafficSample::*rate, double minute = 60);

} // namespace halvern
