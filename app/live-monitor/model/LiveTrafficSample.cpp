/*
 * Turns the graph's samples back into byte totals and averages, taking each sample as its rates
 * times the seconds it covers.
 */
#include "app/live-monitor/model/LiveTrafficSample.h"

#include <cmath>
#include <limits>

namespace halvern {

LiveTrafficBytes liveTrafficBytes(const std::vector<LiveTrafficSample>& samples, double since, double until) {
    LiveTrafficBytes bytes;
    for (const auto& sample : samples) {
        // The window is open at since and closed at until, so adjacent windows never count a
        // sample twice. A sample that starts sampling covers 0 seconds and adds nothing.
        if (since < sample.date && sample.date <= until) {
            bytes.inbound += static_cast<double>(sample.inboundPerSecond) * sample.seconds;
            bytes.outbound += static_cast<double>(sample.outboundPerSecond) * sample.seconds;
        }
    }
    return bytes;
}

std::optional<std::int64_t> liveAverageRate(const std::vector<LiveTrafficSample>& samples,
                                            std::int64_t LiveTrafficSample::*rate, double minute) {
    if (samples.size() < 2) {
        return std::nullopt;
    }
    const double newest = samples.back().date;
    // Wide enough to hold a minute of the largest rates and every 64-bit count exactly.
    long double bytes = 0;
    long double seconds = 0;
    for (const auto& sample : samples) {
        // Samples that cover no time are left out of both sums. Example: 1000 B/s over 1 s and
        // 3000 B/s over 2 s average to floor(7000 / 3) = 2333.
        if (sample.date > newest - minute && sample.seconds > 0) {
            bytes += static_cast<long double>(sample.*rate) * sample.seconds;
            seconds += sample.seconds;
        }
    }
    if (!(seconds > 0)) {
        return std::nullopt;
    }
    using Limits = std::numeric_limits<std::int64_t>;
    const long double average = std::floor(bytes / seconds);
    // The average is clamped to the int64 range before the conversion.
    if (!(average < static_cast<long double>(Limits::max()))) {
        return Limits::max();
    }
    return average > static_cast<long double>(Limits::min()) ? static_cast<std::int64_t>(average) : Limits::min();
}

} // namespace halvern
