// Kept apart from the model, so that programs that give the model stand-ins link without the coordinator.
#include "app/coordination/bridge-client/TrafficBridgeClient.h"
#include "app/inspector/model/TrafficInspectorServices.h"
#include "app/platform/main-thread/MainThread.h"
#include "platform/defaults/Defaults.h"

#include <QPointer>

#include <memory>
#include <utility>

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
    services.hasPublishedRules = [weak] {
        // A publication that failed clears the first flag and sets the error: both say one was sent.
        return weak && (weak->hasPublishedBlockedIdentifiers() || weak->rulePublicationError().has_value());
    };
    services.republishRules = [weak](std::function<void(bool)> completion) {
        if (!weak) {
            app::MainThread::post([completion = std::move(completion)] { completion(false); });
            return;
        }
        // The coordinator tells the outcome of every publication by writing its error (none when
        // accepted); one that a newer publication overtakes tells nothing, and the newer one, which
        // reads the same stored policy, answers for both.
        auto connection = std::make_shared<QMetaObject::Connection>();
        auto pending = std::make_shared<std::function<void(bool)>>(std::move(completion));
        *connection = QObject::connect(weak.data(), &FirewallCoordinator::rulePublicationErrorChanged, weak.data(),
                                       [weak, connection, pending] {
                                           QObject::disconnect(*connection);
                                           if (*pending) {
                                               auto done = std::exchange(*pending, nullptr);
                                               done(weak && !weak->rulePublicationError().has_value());
                                           }
                                       });
        weak->setHasPublishedBlockedIdentifiers(false);
        weak->publishRules();
    };
    services.requestTrafficDetails = [](std::vector<std::string> identifiers, bool excludesInitialMinute,
                                        double since, TrafficInspectorServices::DetailsCompletion completion) {
        requestTrafficDetails(std::move(identifiers), excludesInitialMinute, since, std::move(completion));
    };
    services.sendClearDomainHistory = [](std::function<void(bool)> completion) {
        sendClearDomainHistory(std::move(completion));
    };
    services.defaults = defaults::Defaults::standard();
    return services;
}

} // namespace halvern
