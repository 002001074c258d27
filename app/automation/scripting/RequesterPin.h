#pragma once

// halvern-ctl speaks for the program that started it, which Halvern checks through two descriptors that
// halvern-ctl holds for its whole life, both opened before any of its own code runs: the parent's process
// handle (a pidfd) and the file the parent ran then. While the parent is the same process running the same
// program, the two name it; once it has ended (the tool was handed to a reaper) or run another program, they
// no longer do. Without them (the parent could not be held) halvern-ctl speaks for no one, and so it does for
// a parent in another user namespace than the app's, which may have named any file as its program before it
// started the tool (see ScriptingCaller::ofProcess).
namespace halvern::scripting {

inline constexpr int requesterProcessDescriptor = 3;
inline constexpr int requesterProgramDescriptor = 4;

} // namespace halvern::scripting
