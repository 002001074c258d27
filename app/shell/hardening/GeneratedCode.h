#pragma once

namespace halvern::app {

// Has the kernel refuse this process memory that is writable and executable at once, and memory made
// executable after it was mapped (PR_SET_MDWE), so that a library's just-in-time compiler falls back to
// interpreting instead of writing code the helper would take for injected code. Only where the kernel keeps
// this from the programs the process starts and from a program run in its place (Linux 6.7 and later: a
// browser the app opens, or pkexec, compiles as it likes); elsewhere nothing changes, and the launch
// environment alone keeps Qt from compiling. Whether the kernel took it.
bool refuseGeneratedCode();

} // namespace halvern::app
