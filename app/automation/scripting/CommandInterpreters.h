#pragma once

#include <filesystem>

namespace halvern {

// Whether `executable` does whatever the program that starts it says: a shell the system lists as one (`shells`,
// /etc/shells, a file root keeps), a script interpreter (python, perl, ruby, node, php, lua, tcl, awk, busybox and
// their versioned names), a generic bus client (gdbus, busctl, dbus-send, qdbus, …) or a program that runs the
// program its arguments name (env, xargs, nohup, setsid, timeout, nice, stdbuf, flock, sudo, a terminal, …). Any
// program of the user can start one with a command of its choosing, so an approval of one would be an approval of
// every program: it covers one command only. `executable` is where the file the caller runs lies in the app's own
// view of the files, never a name the caller chose; the list cannot hold every such program.
bool isCommandInterpreter(const std::filesystem::path& executable,
                          const std::filesystem::path& shells = "/etc/shells");

} // namespace halvern
