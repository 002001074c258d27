#pragma once

#include "platform/paths/Paths.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace halvern::testing {

// Sets an environment variable for the lifetime of the object and restores the old value after.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const std::optional<std::string>& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name;
    std::optional<std::string> previous;
};

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes. The one way tests and benchmarks make scratch folders: when none can be made it
// throws std::runtime_error rather than leave the caller working somewhere real.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& prefix = "halvern");
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return folder; }

private:
    std::filesystem::path folder;
};

// The locations a process gets from exactly these variables (HALVERN_ROOT and the locations' own
// ones), whatever the test's own environment holds.
paths::Locations locationsFrom(const std::map<std::string, std::string>& variables);

// Installs locations for every lookup in this process, and in the programs spawnProgram starts,
// while the object lives; the ones before come back after. The process's environment is left
// alone: library threads may be reading it.
class ScopedLocations {
public:
    explicit ScopedLocations(paths::Locations locations);
    ~ScopedLocations();
    ScopedLocations(const ScopedLocations&) = delete;
    ScopedLocations& operator=(const ScopedLocations&) = delete;

private:
    std::shared_ptr<const paths::Locations> previous;
};

// A temporary folder that roots every location (as HALVERN_ROOT does) while the object lives, and holds
// the machine whose installed applications, icons and services the app reads (which HALVERN_ROOT leaves
// alone), so that no test sees the applications of the machine it runs on.
class TemporaryRoot {
public:
    TemporaryRoot();
    TemporaryRoot(const TemporaryRoot&) = delete;
    TemporaryRoot& operator=(const TemporaryRoot&) = delete;

    const std::filesystem::path& path() const { return folder.path(); }

private:
    TemporaryFolder folder{"halvern-root"};
    ScopedLocations locations;
};

} // namespace halvern::testing
