#include "app/automation/scripting/CommandInterpreters.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <string>
#include <string_view>

namespace halvern {
namespace {

// Script interpreters by name, without the version that may follow (python3.11, perl5.36.0, lua5.4).
constexpr auto interpreterNames = std::to_array<std::string_view>({
    "python", "perl", "ruby", "node", "nodejs", "php", "lua", "luajit", "tclsh", "wish", "awk", "gawk", "mawk",
    "nawk", "busybox", "pwsh", "guile", "gjs", "osascript",
});

std::filesystem::path resolved(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    return error ? path : canonical;
}

bool namesAnInterpreter(std::string name) {
    while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '.' ||
                             name.back() == '-')) {
        name.pop_back();
    }
    return std::find(interpreterNames.begin(), interpreterNames.end(), name) != interpreterNames.end();
}

} // namespace

bool isCommandInterpreter(const std::filesystem::path& executable, const std::filesystem::path& shells) {
    if (namesAnInterpreter(executable.filename().string())) {
        return true;
    }
    const auto program = resolved(executable);
    std::ifstream list(shells);
    std::string line;
    while (std::getline(list, line)) {
        if (!line.empty() && line.front() == '/' && resolved(line) == program) {
            return true;
        }
    }
    return false;
}

} // namespace halvern
