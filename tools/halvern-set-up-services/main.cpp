// halvern-set-up-services: puts Halvern's own systemd units into service, as root: run by the app through pkexec
// (polkit action com.tovesmark.halvern.manage-services), or by an administrator. It takes no arguments: the units
// are fixed, so approving it approves nothing but Halvern's units. It enables the units that are not enabled and
// starts those that do not run, leaves alone what runs, and never stops, disables or removes anything.
#include "platform/launch/InstallationUnits.h"

#include <cstdio>
#include <sys/prctl.h>

using namespace halvern::launch;

int main(int argc, char**) {
    ::prctl(PR_SET_DUMPABLE, 0);
    // Lines in the order they happen: the app shows the last one when set-up fails.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 1) {
        std::fprintf(stderr, "halvern-set-up-services takes no arguments: it sets up Halvern's own units only\n");
        return 2;
    }
    std::string error;
    const auto manager = SystemdManager::connect(error);
    const auto shortfalls = manager ? shortfallsOf(*manager, installationUnits(), installationUnitFolder(), error)
                                    : std::nullopt;
    if (!shortfalls) {
        std::fprintf(stderr, "cannot read Halvern's units: %s\n", error.c_str());
        return 1;
    }
    for (const auto& shortfall : *shortfalls) {
        std::printf("%s\n", shortfall.description().c_str());
    }
    if (const auto result = putIntoService(*manager, *shortfalls); !result) {
        std::fprintf(stderr, "%s\n", result.error.c_str());
        return 1;
    }
    std::printf("Halvern's units are enabled and running\n");
    return 0;
}
