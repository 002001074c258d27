#pragma once

#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace halvern::testing {

// Starts the program with the arguments after its name, in the test's environment (so a
// TemporaryRoot's HALVERN_ROOT roots it too); `actions` set up its standard streams. The child's
// process identifier, or -1 when the program cannot be started.
pid_t spawnProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const posix_spawn_file_actions_t& actions);

} // namespace halvern::testing
