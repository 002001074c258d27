#include "tests/support/MountNamespace.h"

#include "tests/support/Eventually.h"

#include <stdexcept>
#include <system_error>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

const fs::path unshare = "/usr/bin/unshare";

// Runs the shell command in a user and mount namespace of its own, its mounts kept from the test's, with the
// words after it as "$0", "$1", …; returns once the process runs `running`.
ChildProcess runInOwnNamespace(const std::string& command, const std::vector<std::string>& words,
                               const fs::path& running) {
    std::vector<std::string> arguments = {"--user", "--map-root-user", "--mount", "--propagation", "private",
                                          "/bin/sh", "-c", command};
    arguments.insert(arguments.end(), words.begin(), words.end());
    ChildProcess child(unshare, arguments);
    const auto link = "/proc/" + std::to_string(child.pid()) + "/exe";
    if (!eventually([&] {
            std::error_code error;
            return fs::read_symlink(link, error) == running;
        }, 20)) {
        throw std::runtime_error("the program in a namespace of its own did not start: " + command);
    }
    return child;
}

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

} // namespace

bool canMakeMountNamespaces() {
    ChildProcess probe(unshare, {"--user", "--map-root-user", "--mount", "/bin/true"});
    return probe.wait(20) == 0;
}

ChildProcess runCovering(const fs::path& file, const fs::path& covered, const std::vector<std::string>& arguments) {
    return runInOwnNamespace(R"(mount --bind "$0" "$1" && program="$1" && shift && exec "$program" "$@")",
                             joined({file.string(), covered.string()}, arguments), covered);
}

ChildProcess runFromCoveringFolder(const fs::path& folder, const fs::path& covered, const std::string& name,
                                   const std::vector<std::string>& arguments) {
    const auto program = covered / name;
    return runInOwnNamespace(R"(mount --bind "$0" "$1" && program="$2" && shift 2 && exec "$program" "$@")",
                             joined({folder.string(), covered.string(), program.string()}, arguments), program);
}

ChildProcess runFromPrivateFileSystem(const fs::path& file, const fs::path& folder,
                                      const std::vector<std::string>& arguments) {
    const auto copy = folder / file.filename();
    return runInOwnNamespace(
        R"(mount -t tmpfs private "$1" && cp "$0" "$2" && program="$2" && shift 2 && exec "$program" "$@")",
        joined({file.string(), folder.string(), copy.string()}, arguments), copy);
}

} // namespace halvern::testing
