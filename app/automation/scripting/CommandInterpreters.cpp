/*
 * Decides whether an executable runs whatever command it is given. It first checks the file name
 * against a fixed list, both as given and with trailing version characters stripped. It then
 * compares the canonical path with each absolute path listed in the shells file.
 */
#include "app/automation/scripting/CommandInterpreters.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <string>
#include <string_view>

namespace halvern {
namespace {

// Programs that do what their arguments say, by name, with or without the version that may follow
// (python3.11, perl5.36.0, lua5.4, qdbus6).
constexpr auto commandRunnerNames = std::to_array<std::string_view>({
    // Script interpreters.
    "python", "perl", "ruby", "node", "nodejs", "php", "lua", "luajit", "tclsh", "wish", "awk", "gawk", "mawk",
    "nawk", "busybox", "toybox", "pwsh", "guile", "gjs", "osascript", "expect", "make",
    // Generic bus clients: they send whichever call their arguments give.
    "gdbus", "busctl", "dbus-send", "qdbus", "qdbus-qt5", "qdbus-qt6", "mdbus2", "gapplication", "gio",
    "dbus-run-session", "dbus-launch",
    // Programs that run the program their arguments name.
    "env", "xargs", "nohup", "setsid", "timeout", "nice", "stdbuf", "flock", "ionice", "chrt", "taskset", "sudo",
    "doas", "su", "runuser", "pkexec", "setpriv", "unshare", "nsenter", "chroot", "prlimit", "numactl", "cgexec",
    "setarch", "linux32", "linux64", "time", "watch", "script", "strace", "ltrace", "gdb", "valgrind", "catchsegv",
    "fakeroot", "faketime", "firejail", "bwrap", "flatpak-spawn", "systemd-run", "systemd-inhibit", "run-parts",
    "parallel", "screen", "tmux", "ssh-agent", "xvfb-run", "torsocks", "proxychains", "proxychains4", "rlwrap",
    "chpst", "daemonize", "start-stop-daemon", "runcon", "sg", "find", "x-terminal-emulator", "xterm",
    "gnome-terminal", "konsole", "xfce4-terminal", "kitty", "alacritty", "foot", "tilix", "terminator",
});

std::filesystem::path resolved(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    // When canonicalisation fails, for example because the file is missing, the path is compared
    // as given.
    return error ? path : canonical;
}

bool isListed(std::string_view name) {
    return std::find(commandRunnerNames.begin(), commandRunnerNames.end(), name) != commandRunnerNames.end();
}

bool namesACommandRunner(std::string name) {
    if (isListed(name)) {
        return true;
    }
    // For example, "python3.11" is not listed, but trimming trailing digits, dots and hyphens
    // gives "python", which is. A name made only of such characters trims to empty, which is not
    // listed.
    while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '.' ||
                             name.back() == '-')) {
        name.pop_back();
    }
    return isListed(name);
}

} // namespace

bool isCommandInterpreter(const std::filesystem::path& executable, const std::filesystem::path& shells) {
    if (namesACommandRunner(executable.filename().string())) {
        return true;
    }
    const auto program = resolved(executable);
    // An unreadable shells file ends the loop at once, leaving only the name check.
    std::ifstream list(shells);
    std::string line;
    while (std::getline(list, line)) {
        // Blank lines and lines not starting with '/' are skipped. For example, a listed /bin/sh
        // that links to /usr/bin/dash matches an executable of /usr/bin/dash.
        if (!line.empty() && line.front() == '/' && resolved(line) == program) {
            return true;
        }
    }
    return false;
}

} // namespace halvern
