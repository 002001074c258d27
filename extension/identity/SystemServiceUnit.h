#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvern {

// Whether a flow's process runs as a service of the system's service manager: its control group lies
// under system.slice, where only root's service manager places processes. Noted as ownership evidence
// (the app files the program under that service's row); it never changes who the flow belongs to.
struct SystemUnitSighting {
    // The service ("NetworkManager.service"); none when the process runs outside every system service.
    std::optional<std::string> unit;

    friend bool operator==(const SystemUnitSighting&, const SystemUnitSighting&) = default;
};

// The sighting a /proc/<pid>/cgroup text gives: the unified hierarchy's path ("0::"), else the
// systemd hierarchy's; nothing when the text shows neither.
std::optional<SystemUnitSighting> systemUnitOfControlGroups(std::string_view cgroupText);

// The sighting of the process an audit token names, read now; nothing when it cannot be told (the
// process has gone, or its pid now names another process).
std::optional<SystemUnitSighting> sightSystemUnit(std::span<const std::uint8_t> auditToken,
                                                  const std::filesystem::path& procRoot = "/proc");

} // namespace halvern
