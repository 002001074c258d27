#include "platform/launch/ProgramReplacement.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace halvern::launch {

bool isRunningProgramReplaced(const std::filesystem::path& program) {
    struct stat running {};
    struct stat installed {};
    // /proc/self/exe leads to the running file even once it was deleted or renamed over.
    if (::stat("/proc/self/exe", &running) != 0 || ::stat(program.c_str(), &installed) != 0 ||
        !S_ISREG(installed.st_mode)) {
        return false;
    }
    return running.st_dev != installed.st_dev || running.st_ino != installed.st_ino;
}

std::string runInPlace(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return "cannot run " + program.string() + ": " + std::strerror(errno);
}

} // namespace halvern::launch
