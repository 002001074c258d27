#pragma once

#include "app/catalogue/ApplicationCatalog.h"
#include "app/coordination/coordinator/FirewallCoordinator.h"
#include "app/platform/icons/ApplicationIcons.h"
#include "app/platform/settings/Settings.h"
#include "app/platform/workspace/FakeWorkspace.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Clock.h"
#include "tests/support/TemporaryRoot.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvern::testing {

// The helper as the coordinator sees it: every call is kept until the test answers it.
struct HelperStandIn {
    // One outstanding usage query: the range asked for and the completion still to be called.
    struct UsageCall {
        double since = 0;
        double until = 0;
        TrafficBridgeOperations::UsageCompletion completion;
    };
    struct Publication {
        std::vector<std::string> identifiers;
        std::function<void(bool)> completion;
        // The attempts count the coordinator passed along with this publication.
        int furtherAttempts = 0;
    };

    std::deque<UsageCall> usage;
    std::vector<Publication> publications;
    std::deque<std::function<void(bool)>> resets;
    std::vector<bool> registrations;
    // Value returned by `helperRequiresApproval`; tests may flip it.
    bool requiresApproval = false;
    // Value returned by `latestTrafficSourceIdentifiers`; tests set it before asking for detail
    // scopes.
    std::vector<std::string> sources;

    TrafficBridgeOperations operations() {
        TrafficBridgeOperations bridge;
        bridge.requestTrafficUsage = [this](double since, double until, TrafficBridgeOperations::UsageCompletion done) {
            usage.push_back({since, until, std::move(done)});
        };
        bridge.resetTrafficLedger = [this](std::function<void(bool)> done) { resets.push_back(std::move(done)); };
        bridge.publishBlockedIdentifiers = [this](std::vector<std::string> identifiers, std::function<void(bool)> done,
                                                  int attempts) {
            publications.push_back({std::move(identifiers), std::move(done), attempts});
        };
        bridge.latestTrafficSourceIdentifiers = [this] { return sources; };
        bridge.registerTrafficBridgeHelper = [this](bool open) { registrations.push_back(open); };
        bridge.helperRequiresApproval = [this] { return requiresApproval; };
        return bridge;
    }

    // Answers the oldest usage query.
    UsageCall answerUsage(std::optional<TrafficTotalsByIdentifier> totals) {
        // At least one query must be outstanding.
        auto call = std::move(usage.front());
        // Popped before the completion runs, so a query the completion sends is queued as a new
        // entry and counted by `usage.size()`.
        usage.pop_front();
        call.completion(std::move(totals));
        return call;
    }
    // Answers every outstanding usage query with nothing.
    void failAllUsage() {
        while (!usage.empty()) {
            answerUsage(std::nullopt);
        }
    }
    // At least one publication must exist.
    const std::vector<std::string>& lastPublished() const { return publications.back().identifiers; }
};

// A coordinator under a temporary root with the helper stand-in and a test clock.
class CoordinatorFixture {
public:
    // Starts the fake workspace with no volume folders.
    CoordinatorFixture() { workspace.setVolumeFolders({}); }

    // `bridge`: the helper's operations the coordinator uses, the fixture's own helper when not given.
    std::unique_ptr<FirewallCoordinator> make(std::vector<std::string> arguments = {},
                                              std::optional<TrafficBridgeOperations> bridge = {}) {
        FirewallCoordinator::Environment environment;
        environment.catalog = &catalog;
        environment.workspace = &workspace;
        environment.icons = &icons;
        environment.iconDirectory = root.path() / "icons";
        environment.observeWorkspace = false;
        environment.launchArguments = std::move(arguments);
        // Without an explicit bridge, the coordinator talks to `helper`.
        environment.bridge = bridge ? std::move(*bridge) : helper.operations();
        return std::make_unique<FirewallCoordinator>(standard, std::move(environment));
    }

    void store(const std::string& key, const defaults::Value& value) { standard.set(key, value); }
    // Empty when no rule is stored for the identifier under `rulePrefix`.
    std::optional<bool> storedRule(const std::string& identifier) const {
        return standard.boolean(FirewallCoordinator::rulePrefix + identifier);
    }

    TemporaryRoot root;
    // `advance` moves the time the coordinator stamps: after `advance(30)`, a restarted session
    // starts 30 seconds later.
    dispatch::TestClock clock{1000.0, 1'700'000'000.0};
    app::FakeWorkspace workspace;
    ApplicationCatalog catalog{workspace};
    app::InstalledApplicationIcons icons;
    // The user's decisions as the coordinator reads and writes them.
    app::Settings standard{defaults::Defaults::standard()};
    HelperStandIn helper;
};

// Tests treat a null result as no such row in the coordinator's list.
const MonitoredApplication* findRow(const FirewallCoordinator& coordinator, const std::string& identifier);

} // namespace halvern::testing
