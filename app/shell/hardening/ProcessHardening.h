#pragma once

namespace halvern::app {

// The app's first step, before anything else runs: it makes itself non-dumpable (no program of the user may
// attach to it or read its memory); when it is installed (or made setgid as an installation makes it), refuses to
// go on in a user namespace or without the group its start should have given it; keeps that group (which had the
// kernel start it in secure execution) only on the thread that makes its connections to the helper and gives it
// up on every other (see xpc::keepProgramGroupForConnections); refuses to go on when the dynamic loader was told
// to load code of the starter's choosing (LD_PRELOAD and the like: it ends with a message), replaces its
// environment by the one it runs with (see launchEnvironment) and leaves in `argc`/`argv` only what Qt may see
// (see launchArguments).
void hardenProcess(int& argc, char**& argv);

} // namespace halvern::app
