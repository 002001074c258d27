#pragma once

#include "app/coordination/coordinator/FirewallCoordinator.h"
#include "app/coordination/coordinator/TrafficPeriod.h"
#include "shared/records/TrafficDetailsReply.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvern {
namespace app {
class Settings;
}

class TrafficBridgeClient;

// What the inspector's model uses of the firewall coordinator and of the coordinator's helper client.
// Every function is called on the GUI thread; every completion runs exactly once, on the GUI thread.
// The coordinator's own are made by inspectorServices(); tests put stand-ins in their place.
struct TrafficInspectorServices {
    using DetailsCompletion = std::function<void(std::optional<TrafficDetailsReply>)>;

    // False once the coordinator has gone: its replies then change nothing.
    std::function<bool()> coordinatorExists;
    std::function<TrafficPeriod()> period;
    // Stores the period in the coordinator, which then reacts to the change (the period menu's choice).
    std::function<void(TrafficPeriod)> selectTrafficPeriod;
    // True while the menu panel is hidden.
    std::function<bool()> isTrafficPresentationUpdatesSuspended;
    std::function<FirewallCoordinator::TrafficDetailScope(const std::string& applicationIdentifier)>
        trafficDetailScope;
    // Whether the coordinator has published its rules in this run: before that no list is known to be
    // the one in force, and a history change waits rather than send one.
    std::function<bool()> hasPublishedRules;
    // The coordinator publishes its current blocked list again, with the history policy read from
    // `settings`; true once the helper accepted that publication or a newer one of the coordinator.
    std::function<void(std::function<void(bool accepted)>)> republishRules;

    // The details of the identifiers from `since` (seconds since 1970) until now, or none. May complete
    // before it returns (while the client backs off).
    std::function<void(std::vector<std::string> identifiers, bool excludesInitialMinute, double since,
                       DetailsCompletion)>
        requestTrafficDetails;
    std::function<void(std::function<void(bool cleared)>)> sendClearDomainHistory;
    // While the helper refuses this app: what the panel says of it (why, and what mends it); none otherwise.
    std::function<std::optional<std::string>()> refusalWarning;

    // Where the history policy is stored for every publication to read; outlives the services.
    app::Settings* settings = nullptr;
};

// The coordinator's state and settings and the helper's client (which must outlive the services). The
// coordinator is held weakly: once it has gone, the services say so and ask nothing more of it.
TrafficInspectorServices inspectorServices(FirewallCoordinator& coordinator, TrafficBridgeClient& client);

} // namespace halvern
