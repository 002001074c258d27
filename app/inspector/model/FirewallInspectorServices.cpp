// Kept apart from the model, so that programs that give the model stand-ins link without the coordinator.
#include "app/coordination/bridge-client/TrafficBridgeClient.h"
#include "app/inspector/model/TrafficInspectorServices.h"
#include "app/platform/main-thread/MainThread.h"

#include <QPointer>

#include <memory>
#include <utility>

namespace halvern {

TrafficInspectorServices inspectorServices(FirewallCoordinator& coordinator, TrafficBridgeClient& client) {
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
    services.hasPublishedRules = [weak] {
        // A publication that failed clears the first flag and sets the error: both say one was sent.
        return weak && (weak->hasPublishedBlockedIdentifiers() || weak->rulePublicationError().has_value());
    };
    services.republishRules = [weak](std::function<void(bool)> completion) {
        if (!weak) {
            app::MainThread::post([completion = std::move(completion)] { completion(false); });
            return;
        }
        // The coordinator tells the outcome of every publication that counts; one that a newer
        // publication overtakes tells nothing, and the newer one, which reads the same stored policy,
        // answers for both.
        auto connection = std::make_shared<QMetaObject::Connection>();
        auto pending = std::make_shared<std::function<void(bool)>>(std::move(completion));
        *connection = QObject::connect(weak.data(), &FirewallCoordinator::rulePublicationFinished, weak.data(),
                                       [connection, pending](bool accepted) {
                                           QObject::disconnect(*connection);
                                           if (*pending) {
                                               std::exchange(*pending, nullptr)(accepted);
                                           }
                                       });
        weak->setHasPublishedBlockedIdentifiers(false);
        weak->publishRules();
    };
    services.requestTrafficDetails = [&client](std::vector<std::string> identifiers, bool excludesInitialMinute,
                                               double since, TrafficInspectorServices::DetailsCompletion completion) {
        client.requestTrafficDetails(std::move(identifiers), excludesInitialMinute, since, std::move(completion));
    };
    services.sendClearDomainHistory = [&client](std::function<void(bool)> completion) {
        client.sendClearDomainHistory(std::move(completion));
    };
    services.refusalWarning = [weak]() -> std::optional<std::string> {
        if (!weak || !weak->filterEnforcement().refusal) {
            return std::nullopt;
        }
        return weak->filterEnforcement().refusal->warning();
    };
    services.settings = &coordinator.settings();
    return services;
}

} // namespace halvern
