#pragma once

#include <cstdint>
#include <string>

namespace halvern {

// The live monitor's short texts for a rate in bytes per second ("1.25 MB/s") and a byte count
// ("1.3 MB"), in decimal units, with the number format and unit names of the interface language.
std::string formatLiveRate(std::int64_t bytesPerSecond);
std::string formatLiveBytes(std::int64_t bytes);

} // namespace halvern
