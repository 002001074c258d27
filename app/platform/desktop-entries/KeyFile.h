#pragma once

#include <functional>
#include <string_view>

namespace halvern::app {

// Reads the lines of a key file (desktop entries, systemd units, Flatpak metadata) in order: each
// "Key=Value" line with the group ("[Group]") it stands in, blanks around key and value trimmed;
// empty lines, comments ("#", ";") and other lines are passed over. `line` returns false to stop.
void readKeyFile(std::string_view text,
                 const std::function<bool(std::string_view group, std::string_view key, std::string_view value)>& line);

} // namespace halvern::app
