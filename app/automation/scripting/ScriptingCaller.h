#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace halvern {

// Who sends a command over the bus, by the code its process runs: the consent the user gives or
// refuses is remembered under `identity`.
struct ScriptingCaller {
    // Validly signed code anchored in the trust store: its signing identifier and team. Any other
    // code: the executable file's path, so that another program never passes for it.
    std::string identity;
    // What the consent question calls the caller: the signing identifier or the file name.
    std::string name;

    friend bool operator==(const ScriptingCaller&, const ScriptingCaller&) = default;

    // The caller running as the live process `pid`; nothing when it cannot be known (the process is
    // gone, or its code cannot be read). halvern-ctl only carries commands for the program that runs it:
    // a call of the project's signed halvern-ctl is that program's (its parent process's), so that
    // allowing one program never lets every program that can run halvern-ctl through.
    static std::optional<ScriptingCaller> ofProcess(pid_t pid);

    // The identity of the project's halvern-ctl.
    static std::string commandLineToolIdentity();

    static std::string signedIdentity(const std::string& identifier, const std::optional<std::string>& team);
    static std::string pathIdentity(const std::filesystem::path& executable);
};

} // namespace halvern
