/*
 * Works out, unit by unit, what each installation unit lacks according to systemd, and mends the
 * part that can be mended. shortfallsOf reads each unit's state through the SystemdManager and
 * passes it to shortfallOf, which checks masking, loading, origin file, enablement and running, in
 * that order. partsOf sorts shortfalls into the two installation parts, and putIntoService turns a
 * list of shortfalls into one enable call followed by starts in order. The unit names and folders
 * come from product identifiers and build-time definitions.
 */
#include "platform/launch/InstallationUnits.h"

#include "foundation/ProductIdentifiers.h"

namespace halvern::launch {

const std::vector<std::string>& installationUnits() {
    // Built once, on the first call, as a function-local static, and returned by reference, so a
    // caller may keep the reference for the life of the program.
    static const std::vector<std::string> units{std::string(identifiers::helper) + ".socket",
                                                std::string(identifiers::helper) + ".service",
                                                std::string(identifiers::extension) + ".service"};
    return units;
}

std::filesystem::path installationUnitFolder() {
    // HALVERN_SYSTEMD_UNIT_DIR is fixed at build time; the path is rebuilt from it on each call.
    return HALVERN_SYSTEMD_UNIT_DIR;
}

std::filesystem::path programFolder() {
    return HALVERN_PROGRAM_FOLDER;
}

std::filesystem::path setUpProgram() {
    return programFolder() / "halvern-set-up-services";
}

std::filesystem::path filterShutdownProgram() {
    return programFolder() / "halvern-disable-network-filter";
}

// Each kind gives the unit name and a short English reason; only notTheInstallations adds the file
// the unit was loaded from.
std::string UnitShortfall::description() const {
    switch (kind) {
    case Kind::notInstalled:
        return unit + ": not installed";
    case Kind::masked:
        return unit + ": masked";
    case Kind::notTheInstallations:
        return unit + ": not Halvern's own unit (" + file + ")";
    case Kind::notEnabled:
        return unit + ": not enabled";
    case Kind::notRunning:
        return unit + ": not running";
    case Kind::notEnabledOrRunning:
        return unit + ": not enabled, not running";
    }
    // Reached only for a value outside the named kinds.
    return unit;
}

// A shortfall of the extension's service marks the network filter, and every other unit marks the
// traffic helper; an empty list leaves both false.
InstallationParts partsOf(const std::vector<UnitShortfall>& shortfalls) {
    const std::string filter = std::string(identifiers::extension) + ".service";
    InstallationParts parts;
    for (const auto& shortfall : shortfalls) {
        if (shortfall.unit == filter) {
            parts.networkFilter = true;
        } else {
            parts.trafficHelper = true;
        }
    }
    return parts;
}

namespace {

bool isTheInstallations(const UnitState& state, const std::filesystem::path& file) {
    // An exact string match settles it without touching the file system.
    if (state.fragmentPath == file.string()) {
        return true;
    }
    // /lib and /usr/lib are one folder on a merged /usr: the same file by another path is still the file.
    std::error_code error;
    // With the error_code overload, a missing file or any other failure yields false instead of
    // throwing, and an empty fragment path never matches.
    return !state.fragmentPath.empty() && std::filesystem::equivalent(state.fragmentPath, file, error);
}

} // namespace

// The first check that applies wins: a masked unit that also does not run is reported only as
// masked.
std::optional<UnitShortfall> shortfallOf(const std::string& unit, const UnitState& state,
                                         const std::filesystem::path& unitFolder) {
    using Kind = UnitShortfall::Kind;
    if (state.loadState == "masked" || state.unitFileState == "masked" || state.unitFileState == "masked-runtime") {
        return UnitShortfall{unit, Kind::masked, {}};
    }
    if (!state.isLoaded()) {
        return UnitShortfall{unit, Kind::notInstalled, {}};
    }
    // A unit of the same name loaded from another file is reported with that file's path;
    // isMendable rejects it, so set-up will not touch it.
    if (!isTheInstallations(state, unitFolder / unit)) {
        return UnitShortfall{unit, Kind::notTheInstallations, state.fragmentPath};
    }
    // Lacking both gives one combined kind rather than two entries, so putIntoService both enables
    // and starts that unit.
    if (!state.isEnabled() && !state.isRunning()) {
        return UnitShortfall{unit, Kind::notEnabledOrRunning, {}};
    }
    if (!state.isEnabled()) {
        return UnitShortfall{unit, Kind::notEnabled, {}};
    }
    if (!state.isRunning()) {
        return UnitShortfall{unit, Kind::notRunning, {}};
    }
    return std::nullopt;
}

// Stops at the first unit systemd cannot report and returns nothing, dropping the shortfalls
// already found. An empty vector means every unit is in service.
std::optional<std::vector<UnitShortfall>> shortfallsOf(SystemdManager& manager, const std::vector<std::string>& units,
                                                        const std::filesystem::path& unitFolder, std::string& error) {
    std::vector<UnitShortfall> shortfalls;
    for (const auto& unit : units) {
        const auto state = manager.unitState(unit, error);
        if (!state) {
            return std::nullopt;
        }
        if (auto shortfall = shortfallOf(unit, *state, unitFolder)) {
            shortfalls.push_back(std::move(*shortfall));
        }
    }
    return shortfalls;
}

ManagerResult putIntoService(SystemdManager& manager, const std::vector<UnitShortfall>& shortfalls) {
    std::vector<std::string> toEnable;
    std::vector<std::string> toStart;
    // This loop only validates and collects; nothing is changed until every shortfall is known to
    // be mendable.
    for (const auto& shortfall : shortfalls) {
        if (!shortfall.isMendable()) {
            return ManagerResult::failure(shortfall.description());
        }
        // notEnabled and notEnabledOrRunning are enabled, notRunning and notEnabledOrRunning are
        // started. For example, {socket: notEnabled, service: notEnabledOrRunning} enables both
        // and starts only the service.
        if (shortfall.kind != UnitShortfall::Kind::notRunning) {
            toEnable.push_back(shortfall.unit);
        }
        if (shortfall.kind != UnitShortfall::Kind::notEnabled) {
            toStart.push_back(shortfall.unit);
        }
    }
    if (!toEnable.empty()) {
        if (auto enabled = manager.enableUnitFiles(toEnable); !enabled) {
            return enabled;
        }
    }
    // Starts follow the shortfalls' order; at the first failure its result is returned, later
    // units stay unstarted, and units already started keep running.
    for (const auto& unit : toStart) {
        if (auto started = manager.startUnit(unit); !started) {
            return started;
        }
    }
    return ManagerResult::success();
}

} // namespace halvern::launch
