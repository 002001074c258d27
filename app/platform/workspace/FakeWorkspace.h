#pragma once

#include "app/platform/workspace/Workspace.h"

#include <map>

namespace halvern::app {

// A workspace for tests: the test says what runs, what is installed and what is mounted, and each
// change is signalled as the real workspace would.
class FakeWorkspace : public Workspace {
    Q_OBJECT
public:
    using Workspace::Workspace;

    void launch(RunningApplication application);
    void terminate(pid_t processIdentifier);
    void mount(const std::filesystem::path& point);
    void unmount(const std::filesystem::path& point);
    // What urlForApplication answers for an identifier when no running application has it.
    void install(const std::string& bundleIdentifier, const std::filesystem::path& bundle);
    void uninstall(const std::string& bundleIdentifier);
    void setVolumeFolders(std::vector<std::filesystem::path> folders) { folders_ = std::move(folders); }

    std::vector<RunningApplication> runningApplications() const override;
    std::optional<std::filesystem::path> urlForApplication(const std::string& bundleIdentifier) const override;
    std::vector<std::filesystem::path> mountedVolumeURLs() const override { return mounts; }
    std::vector<std::filesystem::path> volumeFolders() const override { return folders_; }

    // How many times urlForApplication was asked.
    int lookups() const { return lookupCount; }

private:
    std::map<pid_t, RunningApplication> running;
    std::map<std::string, std::filesystem::path> installed;
    std::vector<std::filesystem::path> mounts;
    std::vector<std::filesystem::path> folders_{"/Volumes"};
    mutable int lookupCount = 0;
};

} // namespace halvern::app
