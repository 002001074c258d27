#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace halvern::launch {

// Whether the file at `program` is no longer the one this process runs: a package upgrade put a new one there.
// False while the file is the running one, and when there is none (the package was removed).
bool isRunningProgramReplaced(const std::filesystem::path& program);

// Runs `program` with the arguments in this process's place (its first argument is the program itself). Returns
// only when it could not, with the reason.
std::string runInPlace(const std::filesystem::path& program, const std::vector<std::string>& arguments);

} // namespace halvern::launch
