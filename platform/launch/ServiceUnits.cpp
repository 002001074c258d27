#include "platform/launch/ServiceUnits.h"

#include "platform/launch/PolkitAuthority.h"

#include <utility>

namespace halvern::launch {

ServiceUnits& ServiceUnits::shared() {
    // Never destroyed: its queue's blocks may still run while the process exits.
    static auto* units = new ServiceUnits("com.tovesmark.halvern.service-manager");
    return *units;
}

std::optional<UnitState> ServiceUnits::state(const std::string& unit, std::string& error) const {
    const auto manager = SystemdManager::connect(error);
    return manager ? manager->unitState(unit, error) : std::nullopt;
}

void ServiceUnits::enableAndStart(std::vector<std::string> unitFiles, std::string unit, Approval approval,
                                  Completion done) {
    approvedWork(
        approval,
        [unitFiles = std::move(unitFiles), unit = std::move(unit)](SystemdManager& manager) {
            auto enabled = manager.enableUnitFiles(unitFiles);
            return enabled ? manager.startUnit(unit) : enabled;
        },
        std::move(done));
}

void ServiceUnits::stopAndDisable(std::vector<std::string> unitFiles, std::vector<std::string> units,
                                  Approval approval, Completion done) {
    approvedWork(
        approval,
        [unitFiles = std::move(unitFiles), units = std::move(units)](SystemdManager& manager) {
            for (const auto& unit : units) {
                if (auto stopped = manager.stopUnit(unit); !stopped) {
                    return stopped;
                }
            }
            return manager.disableUnitFiles(unitFiles);
        },
        std::move(done));
}

void ServiceUnits::requestApproval(Approval approval, Completion done) {
    approvedWork(approval, [](SystemdManager&) { return ManagerResult::success(); }, std::move(done));
}

void ServiceUnits::whenApproved(std::function<void()> then) {
    queue.async([this, then = std::move(then)]() mutable { waitingForApproval.push_back(std::move(then)); });
}

void ServiceUnits::approvedWork(Approval approval, std::function<ManagerResult(SystemdManager&)> work,
                                Completion done) {
    queue.async([this, approval, work = std::move(work), done = std::move(done)] {
        std::string error;
        const auto manager = SystemdManager::connect(error);
        if (!manager) {
            done({UnitsOutcome::Kind::failed, error});
            return;
        }
        const bool askUser = approval == Approval::askUser;
        const auto answer = checkAuthorization(manager->connection(), manageServicesAction, askUser, error);
        if (!answer) {
            done({UnitsOutcome::Kind::failed, "cannot ask polkit for approval: " + error});
            return;
        }
        if (*answer == Authorization::needsAuthentication && !askUser) {
            done({UnitsOutcome::Kind::needsApproval, "an administrator's approval is needed"});
            return;
        }
        if (*answer != Authorization::authorized) {
            done({UnitsOutcome::Kind::refused, "the administrator's approval was not given"});
            return;
        }
        // Work that waited for an approval is queued now: it goes on under the one just granted.
        for (auto& waiting : std::exchange(waitingForApproval, {})) {
            waiting();
        }
        const auto result = work(*manager);
        done(result ? UnitsOutcome{} : UnitsOutcome{UnitsOutcome::Kind::failed, result.error});
    });
}

} // namespace halvern::launch
