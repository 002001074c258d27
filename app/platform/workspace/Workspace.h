#pragma once

#include <QObject>
#include <QString>

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <tuple>
#include <vector>

namespace halvern::app {

// A running process of an application bundle: its main executable lies in the bundle's
// Contents/MacOS folder.
struct RunningApplication {
    pid_t processIdentifier = 0;
    // CFBundleIdentifier of the bundle when it names one.
    std::optional<std::string> bundleIdentifier;
    std::filesystem::path bundleURL;
    std::filesystem::path executableURL;

    auto fields() const { return std::tie(processIdentifier, bundleIdentifier, bundleURL, executableURL); }
    friend bool operator==(const RunningApplication& a, const RunningApplication& b) {
        return a.fields() == b.fields();
    }
};

// The running applications, the installed ones by bundle identifier, and the mounted volumes, with
// signals when applications launch or exit and volumes come or go. Lives on the GUI thread; its
// signals are emitted there.
class Workspace : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // In order of process identifier.
    virtual std::vector<RunningApplication> runningApplications() const = 0;
    // The bundle of the application with exactly this bundle identifier: a running one first, else
    // the first found in the application folders.
    virtual std::optional<std::filesystem::path> urlForApplication(const std::string& bundleIdentifier) const = 0;
    // Mount points of every mounted file system.
    virtual std::vector<std::filesystem::path> mountedVolumeURLs() const = 0;
    // The folders in which removable volumes are mounted, one volume per entry (the part /Volumes
    // plays elsewhere).
    virtual std::vector<std::filesystem::path> volumeFolders() const = 0;

Q_SIGNALS:
    void didLaunchApplication(qint64 processIdentifier, const QString& bundlePath);
    void didTerminateApplication(qint64 processIdentifier, const QString& bundlePath);
    void didMount(const QString& path);
    void didUnmount(const QString& path);
};

} // namespace halvern::app
