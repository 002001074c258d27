#pragma once

#include "platform/files/AtomicFile.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvern::launch {

// What launches a daemon: its label, its program, and the services (socket names) it serves.
struct LaunchDescription {
    std::string label;
    std::filesystem::path program;
    std::vector<std::string> machServices;
};

// The registration status of a launch daemon, valued as the original platform reports it. On this
// platform nothing needs approval, so requiresApproval is never reported.
enum class ServiceStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// The registration of a launch daemon, by the name of its property list
// (e.g. "com.tovesmark.halvern.trafficbridge.plist"), in paths::launchDaemonFolder(): the property list
// (Label, Program, ProgramArguments, MachServices) and a systemd unit pair named after the property list
// (without ".plist"): a .socket unit listening on every service socket of the runtime folder (Accept=no) and
// the .service unit that runs the program with those sockets handed over.
// The name of the units of a property list: the name without ".plist".
std::string unitNameOf(const std::string& propertyListName);

class DaemonService {
public:
    explicit DaemonService(std::string propertyListName);

    // enabled: the property list reads back with a label and a program that exists; notRegistered: there is
    // no property list; notFound: it is unreadable or its program is gone.
    ServiceStatus status() const;

    // The description as registered, when it reads back.
    std::optional<LaunchDescription> registeredDescription() const;

    // Writes the property list and the units (atomically, creating the folder), replacing earlier ones.
    files::FileResult registerService(const LaunchDescription& description) const;

    // Removes the property list and the units; files already gone are no failure.
    files::FileResult unregister() const;

private:
    std::string propertyListName;
};

} // namespace halvern::launch
