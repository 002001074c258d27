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

// systemd's service manager (org.freedesktop.systemd1) on the system bus: the few calls that put a unit into
// service or out of it and read its state. Each call waits for systemd's answer (a start or stop until its
// job has ended); one thread at a time. systemd asks polkit whether this process may manage units, without
// asking the user: the approval comes before (see ServiceApproval).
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
    // Disables them, then reloads the manager.
    ManagerResult disableUnitFiles(const std::vector<std::string>& units);

    // Starts (or stops) the unit and waits for the job's end: a job that does not end "done" is a failure
    // naming its result and the unit's own.
    ManagerResult startUnit(const std::string& unit);
    ManagerResult stopUnit(const std::string& unit);

private:
    explicit SystemdManager(std::unique_ptr<SystemBus> bus) : bus(std::move(bus)) {}
    // EnableUnitFiles or DisableUnitFiles, then a reload.
    ManagerResult changeUnitFiles(const char* method, const std::vector<std::string>& units);
    ManagerResult reload();
    ManagerResult runJob(const char* method, const std::string& unit);

    std::unique_ptr<SystemBus> bus;
};

} // namespace halvern::launch
