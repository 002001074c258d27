#pragma once

#include "platform/launch/SystemdManager.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvern::launch {

// The systemd units an installation puts into service, in the order set-up starts them: the helper's service
// sockets, the helper, the extension's kernel host. Fixed: nothing chooses other units.
const std::vector<std::string>& installationUnits();

// The folder the installation's unit files lie in (systemd's folder for packages). A unit of the same name
// loaded from elsewhere is not the installation's own.
std::filesystem::path installationUnitFolder();

// The folder of the installation's programs.
std::filesystem::path programFolder();

// The root program that puts the installation's units into service, run through pkexec, and the polkit
// action whose exec.path names it (com.tovesmark.halvern.policy).
std::filesystem::path setUpProgram();
inline constexpr const char* setUpAction = "com.tovesmark.halvern.manage-services";

// The root program that turns the network filter off (the emergency exit, `Halvern --disable-network-filter`),
// run through pkexec, and the polkit action whose exec.path names it.
std::filesystem::path filterShutdownProgram();
inline constexpr const char* filterShutdownAction = "com.tovesmark.halvern.disable-network-filter";

// What one unit lacks to be in service.
struct UnitShortfall {
    enum class Kind {
        notInstalled,       // systemd has no such unit
        masked,             // an administrator masked it
        notTheInstallations, // it is loaded from a file that is not the installation's (`file`)
        notEnabled,
        notRunning,
        notEnabledOrRunning,
    };
    std::string unit;
    Kind kind = Kind::notRunning;
    std::string file;

    // Set-up enables and starts what is only not enabled or not running; the rest is for an administrator.
    bool isMendable() const { return kind == Kind::notEnabled || kind == Kind::notRunning || kind == Kind::notEnabledOrRunning; }
    // In English, for the set-up program's output and logs.
    std::string description() const;

    friend bool operator==(const UnitShortfall&, const UnitShortfall&) = default;
};

// The parts of Halvern that units put into service.
struct InstallationParts {
    bool trafficHelper = false; // the helper's service sockets and service
    bool networkFilter = false; // the extension's kernel host

    friend bool operator==(const InstallationParts&, const InstallationParts&) = default;
};

// The parts the shortfalls' units belong to.
InstallationParts partsOf(const std::vector<UnitShortfall>& shortfalls);

// What the unit lacks in that state, if anything: a unit is in service when it is the installation's own (its
// file is in `unitFolder`), enabled and running.
std::optional<UnitShortfall> shortfallOf(const std::string& unit, const UnitState& state,
                                         const std::filesystem::path& unitFolder);

// What the units lack, in their order, read from systemd (no approval needed). Nothing when systemd could not be asked; `error` says why.
std::optional<std::vector<UnitShortfall>> shortfallsOf(SystemdManager& manager, const std::vector<std::string>& units,
                                                        const std::filesystem::path& unitFolder, std::string& error);

// Mends what can be mended and nothing else: enables the unit files that are not enabled (then reloads), then
// starts the units that do not run, in order, stopping at the first failure. Nothing is ever stopped, disabled
// or removed. Refuses (changing nothing) while any shortfall cannot be mended.
ManagerResult putIntoService(SystemdManager& manager, const std::vector<UnitShortfall>& shortfalls);

} // namespace halvern::launch
