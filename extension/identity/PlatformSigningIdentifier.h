#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace halvern {

// The signing identifier of the process that a raw 32-byte audit token names, if that process is
// a currently valid platform (operating-system) binary; nothing otherwise. Keeps no state and may
// be called from any thread. The extension exports it to its own code under a C name.
std::optional<std::string> copyApplePlatformSigningIdentifier(std::span<const std::uint8_t> auditToken);

} // namespace halvern
