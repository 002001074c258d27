#include "tests/support/Spawn.h"

extern char** environ;

namespace halvern::testing {

pid_t spawnProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const posix_spawn_file_actions_t& actions) {
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    return ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

} // namespace halvern::testing
