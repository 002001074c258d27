#pragma once

#include "tests/support/Spawn.h"

#include <filesystem>
#include <string>
#include <vector>

// A program run in a mount namespace of its own, inside a user namespace of its own (as any user may make one
// here), so that the path its namespace shows for the file it runs is one of its choosing.
namespace halvern::testing {

// Whether this machine lets the test make such namespaces (unprivileged user namespaces are on).
bool canMakeMountNamespaces();

// Runs the program `file` with the arguments through the path `covered`, over which `file` is bind-mounted in
// the program's namespace; returns once the program runs (its exe link reads `covered`).
ChildProcess runCovering(const std::filesystem::path& file, const std::filesystem::path& covered,
                         const std::vector<std::string>& arguments);

// Runs the program `name` of the folder `folder` through the folder `covered`, over which `folder` is bind-mounted
// in the program's namespace (as a sandbox shows an application's files at a place of its own); returns once the
// program runs.
ChildProcess runFromCoveringFolder(const std::filesystem::path& folder, const std::filesystem::path& covered,
                                   const std::string& name, const std::vector<std::string>& arguments);

// Runs a copy of the program `file` from a file system mounted in the program's namespace alone (a tmpfs at
// `folder`, an existing folder), which no path outside it names; returns once the copy runs.
ChildProcess runFromPrivateFileSystem(const std::filesystem::path& file, const std::filesystem::path& folder,
                                      const std::vector<std::string>& arguments);

} // namespace halvern::testing
