#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace halvern {

// One process row of the live monitor, identified by its display identifier.
struct LiveProcessRate {
    std::string id;
    std::string name;
    std::optional<std::string> applicationPath;
    std::string symbol;
    std::int64_t totalBytes = 0;
    std::int64_t inboundPerSecond = 0;
    std::int64_t outboundPerSecond = 0;

    friend bool operator==(const LiveProcessRate&, const LiveProcessRate&) = default;
};

} // namespace halvern
