#pragma once

#include "app/platform/workspace/Workspace.h"

#include <QTimer>

#include <map>

namespace halvern::app {

// The running processes as /proc shows them. Read by one scan; cheap enough to repeat every second.
class ProcessScan {
public:
    explicit ProcessScan(std::filesystem::path procRoot = "/proc") : procRoot(std::move(procRoot)) {}

    // The running applications now, by process identifier. A process already known under the same
    // executable keeps what was read of its bundle, so only new processes cost a bundle read.
    const std::map<pid_t, RunningApplication>& scan();
    const std::map<pid_t, RunningApplication>& current() const { return running; }

private:
    std::filesystem::path procRoot;
    std::map<pid_t, RunningApplication> running; // GUI thread
};

// The bundle of an executable that lies directly in <bundle>.app/Contents/MacOS, if it does.
std::optional<std::filesystem::path> applicationBundleOfExecutable(const std::filesystem::path& executable);

// The mount points listed in a mounts table (/proc/self/mounts format, octal escapes decoded).
std::vector<std::filesystem::path> parseMountPoints(std::string_view table);

// Where the workspace reads the machine's state.
struct ProcWorkspaceSources {
    std::filesystem::path procRoot = "/proc";
    std::filesystem::path mountsFile = "/proc/self/mounts";
    // /media/<user> and /run/media/<user> of the user running the app when empty.
    std::vector<std::filesystem::path> volumeFolders;
};

// The workspace of this machine: /proc scanned every second, the mount table read with it; launches,
// exits, mounts and unmounts are signalled as the scans find them, only the changes.
class ProcWorkspace : public Workspace {
    Q_OBJECT
public:
    using Sources = ProcWorkspaceSources;

    explicit ProcWorkspace(QObject* parent = nullptr) : ProcWorkspace(Sources{}, parent) {}
    explicit ProcWorkspace(Sources sources, QObject* parent = nullptr);

    // Starts the scans, one at once and then every `interval` milliseconds.
    void start(int interval = 1000);
    // One scan now, signalling what changed since the last.
    void rescan();

    std::vector<RunningApplication> runningApplications() const override;
    std::optional<std::filesystem::path> urlForApplication(const std::string& bundleIdentifier) const override;
    std::vector<std::filesystem::path> mountedVolumeURLs() const override { return mounts; }
    std::vector<std::filesystem::path> volumeFolders() const override { return sources.volumeFolders; }

private:
    std::vector<std::filesystem::path> readMounts() const;

    // Seconds of uptime an index of the installed applications answers look-ups: each look-up would
    // otherwise walk every application folder, and the history asks for every row.
    static constexpr double installedIndexLifetime = 10;

    Sources sources;
    ProcessScan processes;                    // GUI thread
    std::vector<std::filesystem::path> mounts; // GUI thread
    QTimer timer;
    // GUI thread: bundle identifier to the first bundle found with it, and when that was built.
    mutable std::map<std::string, std::filesystem::path> installedIndex;
    mutable std::optional<double> installedIndexBuiltAt;
};

} // namespace halvern::app
