#pragma once

#include <filesystem>
#include <string>

namespace halvern::launch {

// How one of the installation's root programs is run for a user: `elevator` (pkexec) runs `program`, without
// arguments, once polkit has approved the action whose exec.path names the program.
struct Elevation {
    std::filesystem::path elevator;
    std::filesystem::path program;
};

// What came of one run through the elevator.
struct ElevatedRun {
    enum class Kind {
        ran,      // approved: the program ran, and `status` is its exit status
        refused,  // the user dismissed the dialog, did not answer it in time, or polkit did not authorise it
        noAgent,  // nothing could ask anyone: no authentication agent, or no elevator to run
        failed,   // the elevator could not ask polkit, or the program was killed
    };
    Kind kind = Kind::failed;
    int status = -1;
    // What the elevator and the program wrote (standard output and error, the first 16 KiB).
    std::string output;
    // No answer came within the bound: the elevator was ended (kind refused).
    bool unanswered = false;

    // The last line that says something, or nothing.
    std::string lastLine() const;
};

// Whether the elevator may ask on the terminal when no agent of the desktop is there.
enum class TerminalPrompt {
    // pkexec's own textual agent, on the controlling terminal of the caller (a command typed in a terminal).
    allowed,
    // Never: the caller has no terminal the user reads (an app started from the desktop).
    never,
};

// Someone has to read the dialog and type a password, as long as polkit's own checks wait.
inline constexpr double longestAnswerSeconds = 600;

// Runs the program through the elevator and waits for it; the caller's thread waits for the user's answer, at most
// `boundSeconds`, after which the elevator is ended (a program it already runs as root is waited for: it ends on
// its own). The program's standard input is /dev/null; what it writes is captured, never shown. pkexec's textual
// agent, where allowed, asks on the controlling terminal itself.
ElevatedRun runElevated(const Elevation& elevation, TerminalPrompt prompt, double boundSeconds = longestAnswerSeconds);

} // namespace halvern::launch
