#pragma once

#include "app/automation/controller/AutomationController.h"
#include "app/catalogue/ApplicationCatalog.h"
#include "app/coordination/coordinator/FirewallCoordinator.h"
#include "app/localization/tests/LanguageFixture.h"
#include "app/platform/icons/ApplicationIcons.h"
#include "app/platform/settings/Settings.h"
#include "app/platform/test-support/QtTestSupport.h"
#include "app/platform/workspace/FakeWorkspace.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Clock.h"
#include "tests/support/TemporaryRoot.h"

#include <QCoreApplication>
#include <QDateTime>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvern::testing {

inline Uuid uuid(int n) {
    Uuid identifier;
    identifier.bytes[0] = 0xA0;
    identifier.bytes[15] = static_cast<std::uint8_t>(n);
    return identifier;
}

// Berlin, weeks from Monday.
inline Calendar berlin() { return Calendar{QTimeZone("Europe/Berlin"), 2}; }

inline double berlinTime(int year, int month, int day, int hour, int minute, int second = 0) {
    return static_cast<double>(
               QDateTime(QDate(year, month, day), QTime(hour, minute, second), berlin().timeZone).toMSecsSinceEpoch()) /
           1000.0;
}

// What one path monitor the controller made has been told, kept by the test beyond the monitor's life: a
// path the test delivers goes through the handler the controller gave it.
struct PathChannel {
    // Delivers as the system would, from any thread, also after cancel (a path already on its way).
    void deliver(const AutomationNetworkState& state) {
        std::function<void(const AutomationNetworkState&)> handler;
        {
            std::lock_guard guard(lock);
            handler = delivery;
        }
        if (handler) {
            handler(state);
        }
    }

    std::mutex lock;
    std::function<void(const AutomationNetworkState&)> delivery; // behind lock
    bool cancelled = false;                                       // behind lock
};

class FakePathMonitor : public NetworkPathMonitor {
public:
    explicit FakePathMonitor(std::shared_ptr<PathChannel> channel) : channel(std::move(channel)) {}
    void start(std::function<void(const AutomationNetworkState&)> handler) override {
        std::lock_guard guard(channel->lock);
        channel->delivery = std::move(handler);
    }
    void cancel() override {
        std::lock_guard guard(channel->lock);
        channel->cancelled = true;
    }

private:
    std::shared_ptr<PathChannel> channel;
};

class FakeWiFiReader : public WiFiNetworkReader {
public:
    std::optional<WiFiNetwork> currentNetwork() override { return network; }
    void requestWhenInUseAuthorization() override { ++authorizationRequests; }

    std::optional<WiFiNetwork> network;
    int authorizationRequests = 0;
};

// The helper's client as automation sees it: usage requests wait for the test's answer; the network in use
// is kept as the real client keeps it.
struct HelperClientStandIn {
    struct QuotaCall {
        double start = 0;
        std::optional<Uuid> networkID;
        std::function<void(std::optional<std::int64_t>)> completion;
    };

    std::deque<QuotaCall> quotaCalls;
    std::vector<std::optional<Uuid>> networkUpdates;
    std::optional<Uuid> keptNetwork;
    double keptStamp = 0;

    AutomationHelperClient client() {
        AutomationHelperClient helper;
        helper.updateCurrentNetworkID = [this](const std::optional<Uuid>& networkID, double now) {
            if (networkID != keptNetwork || (networkID && now >= keptStamp + 20.0)) {
                keptNetwork = networkID;
                keptStamp = now;
                networkUpdates.push_back(networkID);
                return true;
            }
            return false;
        };
        helper.requestQuotaUsage = [this](double start, const std::optional<Uuid>& networkID,
                                          std::function<void(std::optional<std::int64_t>)> completion) {
            quotaCalls.push_back({start, networkID, std::move(completion)});
        };
        return helper;
    }

    // Answers the oldest request, from another thread as the client may.
    QuotaCall answer(std::optional<std::int64_t> bytes) {
        auto call = std::move(quotaCalls.front());
        quotaCalls.pop_front();
        std::thread([completion = call.completion, bytes] { completion(bytes); }).join();
        return call;
    }
};

// The coordinator's view of the helper: publications are recorded and answered at once; usage is
// answered at once, with no traffic, once `answersUsage` is set.
struct BridgeStandIn {
    std::vector<std::vector<std::string>> publications;
    bool accepts = true;
    bool answersUsage = false;

    TrafficBridgeOperations operations() {
        TrafficBridgeOperations bridge;
        bridge.requestTrafficUsage = [this](double, double, TrafficBridgeOperations::UsageCompletion done) {
            if (answersUsage) {
                done(TrafficTotalsByIdentifier{});
            }
        };
        bridge.resetTrafficLedger = [](std::function<void(bool)> done) { done(true); };
        bridge.publishBlockedIdentifiers = [this](std::vector<std::string> identifiers, std::function<void(bool)> done,
                                                  int) {
            publications.push_back(std::move(identifiers));
            done(accepts);
        };
        bridge.latestTrafficSourceIdentifiers = [] { return std::vector<std::string>{}; };
        bridge.registerTrafficBridgeHelper = [](bool) {};
        bridge.helperRequiresApproval = [] { return false; };
        return bridge;
    }
};

inline const char* allTrafficPause = "com.tovesmark.halvern.all-traffic-pause";

// The real coordinator under a temporary root, with its automation controller wired to stand-ins, a test
// clock on Monday 2024-01-01 08:00 in Berlin, and English texts.
class AutomationFixture : public ::testing::Test {
protected:
    AutomationFixture() { workspace.setVolumeFolders({}); }

    // Makes the coordinator (and its controller) now, so that tests can store a configuration first.
    void make(bool setupStarted = true) {
        FirewallCoordinator::Environment environment;
        environment.catalog = &catalog;
        environment.workspace = &workspace;
        environment.icons = &icons;
        environment.iconDirectory = root.path() / "icons";
        environment.observeWorkspace = false;
        environment.bridge = bridge.operations();
        environment.makeNetworkFilterService = makeNetworkFilterService;
        environment.makeAutomation = [this](FirewallCoordinator& firewall) {
            AutomationPlatform platform;
            platform.pathMonitors = [this]() -> std::unique_ptr<NetworkPathMonitor> {
                monitors.push_back(std::make_shared<PathChannel>());
                return std::make_unique<FakePathMonitor>(monitors.back());
            };
            platform.wiFiReader = wiFi;
            platform.helper = helperClient.client();
            auto controller = std::make_unique<AutomationController>(firewall, settings, std::move(platform));
            controller->setCalendar(berlin());
            return controller;
        };
        coordinator = std::make_unique<FirewallCoordinator>(settings, std::move(environment));
        if (setupStarted) {
            coordinator->startNetworkControlSetup();
        }
        automation = &coordinator->automation();
    }

    // A configuration with profile 1 that blocks the first listed application and allows the second.
    AutomationConfiguration withProfile(std::optional<AutomationQuota> quota = std::nullopt) {
        const auto& rows = coordinator->applications();
        AutomationConfiguration configuration;
        AutomationProfile profile{uuid(1), "Hotel", true, {{rows.at(0).id, false}, {rows.at(1).id, true}}, quota};
        configuration.profiles.push_back(profile);
        return configuration;
    }

    const MonitoredApplication& row(std::size_t index) const { return coordinator->applications().at(index); }

    bool waitFor(const std::function<bool()>& condition) { return processEventsUntil(condition, 30.0); }
    // Runs the calls already queued for the GUI thread (answers posted by another thread that has ended).
    static void runQueuedCalls() { QCoreApplication::processEvents(); }

    ScopedLanguage english{HalvernLanguage::english};
    TemporaryRoot root;
    dispatch::TestClock clock{1000.0, berlinTime(2024, 1, 1, 8, 0)};
    app::FakeWorkspace workspace;
    ApplicationCatalog catalog{workspace};
    app::InstalledApplicationIcons icons;
    std::shared_ptr<defaults::Defaults> standard = defaults::Defaults::standard();
    // The user's decisions as the coordinator and the controller read and write them.
    app::Settings settings{standard};
    BridgeStandIn bridge;
    HelperClientStandIn helperClient;
    std::shared_ptr<FakeWiFiReader> wiFi = std::make_shared<FakeWiFiReader>();
    std::vector<std::shared_ptr<PathChannel>> monitors;
    // The coordinator's network filter service, when a test sets one before make(); the system's otherwise.
    std::function<std::unique_ptr<NetworkFilterService>()> makeNetworkFilterService;
    std::unique_ptr<FirewallCoordinator> coordinator;
    AutomationController* automation = nullptr;
};

} // namespace halvern::testing
