/*
 * Keeps the test's running applications, installed bundles and mounts in plain containers, and
 * emits the Workspace signals from launch, terminate, mount and unmount. install and uninstall
 * change only what urlForApplication answers.
 */
#include "app/platform/workspace/FakeWorkspace.h"

#include <algorithm>

namespace halvern::app {

void FakeWorkspace::launch(RunningApplication application) {
    const auto pid = application.processIdentifier;
    const auto bundle = QString::fromStdString(application.bundleURL.string());
    // A pid that is already running is replaced, and didLaunchApplication is still emitted.
    running[pid] = std::move(application);
    Q_EMIT didLaunchApplication(pid, bundle);
}

void FakeWorkspace::terminate(pid_t processIdentifier) {
    const auto found = running.find(processIdentifier);
    // An unknown pid is ignored and no signal is emitted.
    if (found == running.end()) {
        return;
    }
    const auto bundle = QString::fromStdString(found->second.bundleURL.string());
    running.erase(found);
    Q_EMIT didTerminateApplication(processIdentifier, bundle);
}

void FakeWorkspace::mount(const std::filesystem::path& point) {
    mounts.push_back(point);
    Q_EMIT didMount(QString::fromStdString(point.string()));
}

void FakeWorkspace::unmount(const std::filesystem::path& point) {
    // Removes every equal entry, and signals even when the point was not mounted.
    mounts.erase(std::remove(mounts.begin(), mounts.end(), point), mounts.end());
    Q_EMIT didUnmount(QString::fromStdString(point.string()));
}

void FakeWorkspace::install(const std::string& bundleIdentifier, const std::filesystem::path& bundle) {
    installed[bundleIdentifier] = bundle;
}

void FakeWorkspace::uninstall(const std::string& bundleIdentifier) { installed.erase(bundleIdentifier); }

std::vector<RunningApplication> FakeWorkspace::runningApplications() const {
    std::vector<RunningApplication> list;
    // The list comes out in ascending pid order, the order of the map.
    for (const auto& [pid, application] : running) {
        list.push_back(application);
    }
    return list;
}

std::optional<std::filesystem::path> FakeWorkspace::urlForApplication(const std::string& bundleIdentifier) const {
    ++lookupCount;
    // A running application wins over an installed bundle; when two running applications share one
    // identifier, the lower pid's URL is returned.
    for (const auto& [pid, application] : running) {
        if (application.bundleIdentifier == bundleIdentifier) {
            return application.bundleURL;
        }
    }
    const auto found = installed.find(bundleIdentifier);
    if (found == installed.end()) {
        return std::nullopt;
    }
    return found->second;
}

} // namespace halvern::app
