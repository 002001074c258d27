#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace halvern::launch {

// Whether a running program should give way to the new file a package upgrade put at its installed path (the
// helper serves only a program whose file is still in place). Made at start, it watches the path only when the
// file there is the one this process runs: a copy run from elsewhere never gives way, and a program that runs
// its successor and finds itself still unlike the file at the path does not run it again.
class ProgramReplacementWatch {
public:
    // `running` names the file this process runs (/proc/self/exe leads to it even once it was renamed over).
    explicit ProgramReplacementWatch(std::filesystem::path installed,
                                     const std::filesystem::path& running = "/proc/self/exe");

    // Looks at the installed path: true once a new regular file is there, and from then on. False while the
    // file there is the one this runs, while there is none (the package was removed) and when not watching.
    bool checkReplaced();
    // The program was asked to end (a termination signal): it ends, whatever was replaced.
    void endInstead() { ending = true; }
    // Once the program has put everything away: the program to run in this process's place, if any.
    std::optional<std::filesystem::path> successor() const;

private:
    std::filesystem::path installed;
    bool watching = false;
    dev_t device = 0;
    ino_t inode = 0;
    bool replaced = false;
    bool ending = false;
};

// Runs `program` with the arguments in this process's place (its first argument is the program itself), with
// the standard streams alone of this process's descriptors, in the environment it has now. Returns only when
// it could not, with the reason.
std::string runInPlace(const std::filesystem::path& program, const std::vector<std::string>& arguments);

} // namespace halvern::launch
