#pragma once

#include "app/inspector/model/TrafficInspectorServices.h"
#include "app/platform/settings/Settings.h"
#include "platform/defaults/Defaults.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvern::testing {

// The coordinator and its helper client as the inspector's model sees them, in this process: the test
// sets the coordinator's state, and every call to the helper waits until the test answers it (or, while
// `backingOff`, completes at once with nothing, as the client does after a failure).
struct InspectorHelperStandIn {
    struct DetailQuery {
        std::vector<std::string> identifiers;
        bool excludesInitialMinute = false;
        double since = 0;
        TrafficInspectorServices::DetailsCompletion completion;
    };
    // A publication of the coordinator's rules with the stored history policy.
    struct Publication {
        std::function<void(bool)> completion;
        // The stored policy when the publication was sent: what the helper would receive.
        std::optional<bool> storedEnabled;
        std::optional<std::int64_t> storedDays;
    };

    // The coordinator.
    std::shared_ptr<bool> coordinatorExists = std::make_shared<bool>(true);
    TrafficPeriod period = TrafficPeriod::today;
    bool suspended = false;
    int periodSelections = 0;
    FirewallCoordinator::TrafficDetailScope scope{{"com.example.app"}, false, {}, 1'700'000'000.0};
    bool hasPublishedRules = false;

    // The helper.
    bool backingOff = false;
    std::vector<DetailQuery> detailQueries;
    std::vector<Publication> publications;
    std::vector<std::function<void(bool)>> clearings;

    std::shared_ptr<app::Settings> settings;

    TrafficInspectorServices services() {
        TrafficInspectorServices made;
        made.coordinatorExists = [exists = coordinatorExists] { return *exists; };
        made.period = [this] { return period; };
        made.selectTrafficPeriod = [this](TrafficPeriod chosen) {
            period = chosen;
            ++periodSelections;
        };
        made.isTrafficPresentationUpdatesSuspended = [this] { return suspended; };
        made.trafficDetailScope = [this](const std::string&) { return scope; };
        made.hasPublishedRules = [this] { return hasPublishedRules; };
        made.requestTrafficDetails = [this](std::vector<std::string> identifiers, bool excludes, double since,
                                            TrafficInspectorServices::DetailsCompletion completion) {
            if (backingOff) {
                completion(std::nullopt);
                return;
            }
            detailQueries.push_back({std::move(identifiers), excludes, since, std::move(completion)});
        };
        made.republishRules = [this](std::function<void(bool)> completion) {
            publications.push_back({std::move(completion), settings->boolean("halvern.domainHistory.enabled"),
                                    settings->integer("halvern.domainHistory.days")});
        };
        made.sendClearDomainHistory = [this](std::function<void(bool)> completion) {
            clearings.push_back(std::move(completion));
        };
        made.settings = settings.get();
        return made;
    }

    // Answers the detail query of that index (each once).
    void answer(std::size_t index, std::optional<TrafficDetailsReply> reply) {
        auto completion = std::move(detailQueries.at(index).completion);
        completion(std::move(reply));
    }
};

} // namespace halvern::testing
