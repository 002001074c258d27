/*
 * Scope-bound helpers for tests: each constructor changes process state (an environment variable,
 * a fresh temporary folder, the installed locations), and each destructor puts it back or removes
 * it. TemporaryRoot combines a folder with locations rooted in it.
 */
#include "tests/support/TemporaryRoot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace halvern::testing {

ScopedEnvironment::ScopedEnvironment(std::string name, const std::optional<std::string>& value)
    : name(std::move(name)) {
    // The old value is copied into a string before setenv, which may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(this->name.c_str())) {
        previous = old;
    }
    if (value) {
        ::setenv(this->name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(this->name.c_str());
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    if (previous) {
        ::setenv(name.c_str(), previous->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

TemporaryFolder::TemporaryFolder(const std::string& prefix) {
    auto pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp rewrites the XXXXXX in `pattern` in place and makes the folder, so the rewritten
    // text is the path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder " + pattern + ": " + std::strerror(errno));
    }
    folder = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    // The error_code overload keeps the destructor from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

paths::Locations locationsFrom(const std::map<std::string, std::string>& variables) {
    return paths::Locations::read([&](const std::string& name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        return found == variables.end() ? std::nullopt : std::optional<std::string>(found->second);
    });
}

// installLocations returns the locations it replaced, and the destructor reinstalls them.
ScopedLocations::ScopedLocations(paths::Locations locations)
    : previous(paths::installLocations(std::make_shared<const paths::Locations>(std::move(locations)))) {}

ScopedLocations::~ScopedLocations() {
    paths::installLocations(previous);
}

namespace {

paths::Locations machineUnder(const std::filesystem::path& folder) {
    auto locations = locationsFrom({{"HALVERN_ROOT", folder.string()}});
    locations.machineRoot = folder;
    locations.machineHome = locations.home;
    return locations;
}

} // namespace

// folder is declared before locations, so it is made first and its path is ready here, and it is
// removed only after the previous locations are back.
TemporaryRoot::TemporaryRoot() : locations(machineUnder(folder.path())) {}

} // namespace halvern::testing
