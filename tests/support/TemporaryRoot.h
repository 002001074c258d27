#pragma once

#include <filesystem>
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

// A temporary folder set as HALVERN_ROOT while the object lives.
class TemporaryRoot {
public:
    TemporaryRoot();
    ~TemporaryRoot();
    TemporaryRoot(const TemporaryRoot&) = delete;
    TemporaryRoot& operator=(const TemporaryRoot&) = delete;

    const std::filesystem::path& path() const { return folder.path(); }

private:
    TemporaryFolder folder{"halvern-root"};
    std::optional<ScopedEnvironment> rootVariable;
};

} // namespace halvern::testing
