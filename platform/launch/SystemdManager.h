#pragma once

#include "platform/launch/SystemBus.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvern::launch {

// What systemd says of a unit.
struct UnitState {
    std::string loadState;     // "loaded", "not-found", "masked", "bad-setting", "error"
    std::string activeState;   // "active", "activating", "reloading", "inactive", "failed", "deactivating"
    std::string unitFileState; // "enabled", "disabled", "static", "masked", …
    std::string fragmentPath;  // the unit file systemd loaded it from

    bool isLoaded() const { return loadState == "loaded"; }
    bool isEnabled() const { return unitFileState == "enabled" || unitFileState == "enabled-runtime"; }
    bool isRunning() const {
        return activeState == "active" || activeState == "activating" || activeState == "reloading";
    }
};

// The outcome of a call to the service manager: done, or why not.
struct ManagerResult {
    bool succeeded = true;
    std::string error;

    static ManagerResult success() { return {}; }
    static ManagerResult failure(std::string why) { return {false, std::move(why)}; }
    explicit operator bool() const { return succeeded; }
};

// systemd's service manager (org.freedesktop.systemd1) on the system bus: the few calls that read a unit's state
// and put it into service. Nothing here takes a unit out of service. Each call waits for systemd's answer (a
// start until its job has ended); one thread at a time. Reading needs no approval; enabling and starting need
// root (the set-up program, run through pkexec) or systemd asks polkit, without asking the user.
class SystemdManager {
public:
    static std::unique_ptr<SystemdManager> connect(std::string& error);

    // The bus connection the calls go through (polkit is asked about this process on it too).
    SystemBus& connection() { return *bus; }

    // The unit's state (loading its file when systemd has not yet).
    std::optional<UnitState> unitState(const std::string& unit, std::string& error);

    // Enables the unit files as their [Install] sections say, then reloads the manager, as `systemctl
    // enable` does.
    ManagerResult enableUnitFiles(const std::vector<std::string>& units);

    // Starts the unit and waits for the job's end: a job that does not end "done" is a failure naming its
    // result and the unit's own.
    ManagerResult startUnit(const std::string& unit);

private:
    explicit SystemdManager(std::unique_ptr<SystemBus> bus) : bus(std::move(bus)) {}
    ManagerResult reload();

    std::unique_ptr<SystemBus> bus;
};

} // namespace halvern::launch
