#pragma once

namespace halvern::app {

// The app's first step, before anything else runs: it makes itself non-dumpable (no program of the user may
// attach to it or read its memory), gives up the group it is setgid to in an installation (which had the
// kernel start it in secure execution), refuses to go on when the dynamic loader was told to load code of the
// starter's choosing (LD_PRELOAD and the like: it ends with a message), replaces its environment by the one
// it runs with (see launchEnvironment) and leaves in `argc`/`argv` only what Qt may see (see
// launchArguments).
void hardenProcess(int& argc, char**& argv);

} // namespace halvern::app
