// Kept apart from the model, so that programs that give the model stand-ins link without the coordinator.
#include "app/coordination/bridge-client/TrafficBridgeClient.h"
#include "app/inspector/model/TrafficInspectorServices.h"
#include "platform/defaults/Defaults.h"

#include <QPointer>

namespace halvern {

TrafficInspectorServices inspectorServices(FirewallCoordinator& coordinator) {
    const QPointer<FirewallCoordinator> weak(&coordinator);
    TrafficInspectorServices services;
    services.coordinatorExists = [weak] { return !weak.isNull(); };
    services.period = [weak] { return weak ? weak->period() : TrafficPeriod::today; };
    services.selectTrafficPeriod = [weak](TrafficPeriod period) {
        if (weak) {
            weak->setPeriod(period);
        }
    };
    services.isTrafficPresentationUpdatesSuspended = [weak] {
        return !weak || weak->isTrafficPresentationUpdatesSuspended();
    };
    services.trafficDetailScope = [weak](const std::string& identifier) {
        return weak ? weak->trafficDetailScope(identifier) : FirewallCoordinator::TrafficDetailScope{};
    };
    services.currentBlockedIdentifiers = [weak]() -> std::optional<std::vector<std::string>> {
        if (!weak || !weak->hasPublishedBlockedIdentifiers()) {
            return std::nullopt;
        }
        return weak->blockedIdentifiers();
    };
    services.requestTrafficDetails = [](std::vector<std::string> identifiers, bool excludesInitialMinute,
                                        double since, TrafficInspectorServices::DetailsCompletion completion) {
        requestTrafficDetails(std::move(identifiers), excludesInitialMinute, since, std::move(completion));
    };
    services.publishBlockedIdentifiers = [](std::vector<std::string> identifiers,
                                            std::function<void(bool)> completion, int furtherAttempts) {
        publishBlockedIdentifiers(std::move(identifiers), std::move(completion), furtherAttempts);
    };
    services.sendClearDomainHistory = [](std::function<void(bool)> completion) {
        sendClearDomainHistory(std::move(completion));
    };
    services.defaults = defaults::Defaults::standard();
    return services;
}

} // namespace halvern
