#pragma once

#include <filesystem>

namespace halvern {

// Whether `executable` runs whatever commands the program that starts it gives it: a shell the system lists as
// one (`shells`, /etc/shells, a file root keeps) or a script interpreter (python, perl, ruby, node, php, lua,
// tcl, awk, busybox and their versioned names). Any program of the user can start one with a command of its
// choosing, so an approval of one would be an approval of every program: it covers one command only.
bool isCommandInterpreter(const std::filesystem::path& executable,
                          const std::filesystem::path& shells = "/etc/shells");

} // namespace halvern
