#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace halvern {

// Which file a program is, as a consent for it by its path remembers it: the file's version (see
// files::FileVersion).
struct ProgramFile {
    std::int64_t device = 0;
    std::int64_t inode = 0;
    std::int64_t changed = 0; // nanoseconds since the epoch
    std::string volume; // "btrfs:" and the subvolume's UUID on btrfs; empty elsewhere

    // The facts of the open file; nothing where they cannot name one file (see files::versionOf).
    static std::optional<ProgramFile> of(int file);

    friend bool operator==(const ProgramFile&, const ProgramFile&) = default;
};

// Who sends a command over the bus, by the code its process runs: the consent the user gives or
// refuses is remembered under `identity`.
struct ScriptingCaller {
    // Validly signed code anchored in the trust store: its signing identifier and team. Any other
    // code: the executable file's path, so that another program never passes for it.
    std::string identity;
    // What the consent question calls the caller: the signing identifier or the file name.
    std::string name;
    // The executable the process runs, where it lies in the app's own view of the files, which the question
    // shows in full; empty for signed code that no path there names.
    std::filesystem::path path;
    // A shell, a script's interpreter, a generic bus client or a program that runs another (see
    // isCommandInterpreter): it does what any program that starts it says, so an approval of it covers one
    // command, never the program.
    bool interpreter = false;
    // For code known by its path: the file the process runs, which a consent given by path is for.
    std::optional<ProgramFile> file = std::nullopt;

    friend bool operator==(const ScriptingCaller&, const ScriptingCaller&) = default;

    // The caller running as the live process `pid`; nothing when it cannot be known (the process is gone, its
    // code cannot be read, it runs a dynamic loader, it runs unsigned code that no path of the app's own view
    // of the files names: a path its own mount namespace shows could cover any program, or it runs in another
    // user namespace than the app's: in one of its own any program can have the kernel name another's file as
    // its own, which in the app's only a privileged one can). halvern-ctl only carries commands for the
    // program that started it: a call of the project's signed halvern-ctl, running nothing but its own code,
    // is that program's, the process and program it holds (see RequesterPin.h), while that process is still
    // its parent in its own session and runs that program, and is known as above. A halvern-ctl handed to a
    // reaper, whose parent has run another program since, or whose parent lives in another session (the
    // user's service manager, which adopts orphans) or another user namespace speaks for no one. So allowing
    // one program never lets every program that can run halvern-ctl through.
    static std::optional<ScriptingCaller> ofProcess(pid_t pid);

    // The identity of the project's halvern-ctl.
    static std::string commandLineToolIdentity();

    static std::string signedIdentity(const std::string& identifier, const std::optional<std::string>& team);
    static std::string pathIdentity(const std::filesystem::path& executable);
};

} // namespace halvern
