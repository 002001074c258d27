/*
 * Tests of NetworkFilterService that replace its platform with two doubles: FakeExtensions only
 * records activation requests until the test answers them on the request's queue, and
 * CountingFilterManager wraps the real filter manager over a temporary root, counting loads and
 * saves and able to fail them or park saves. Each test calls apply, pumps the event loop until a
 * request, a count, a state or a log line appears, then answers and checks the outcome. States are
 * collected through onStateChange, and log lines through a sink that SetUp installs and TearDown
 * restores. Recovery shutdown and the signature check on the installed extension run through the
 * same fixture.
 */
#include "app/coordination/filter-service/NetworkFilterService.h"

#include "app/localization/L10n.h"

#include "app/platform/test-support/QtTestSupport.h"
#include "platform/netfilter/FilterConfiguration.h"
#include "platform/paths/Paths.h"
#include "platform/log/Logger.h"
#include "tests/support/Signing.h"
#include "tests/support/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

namespace halvern {
namespace {

using State = NetworkFilterService::State;
using netfilter::PreferencesError;
using netfilter::SystemExtensionRequestResult;

// The log sink is a plain function, so the captured lines live in globals. The mutex guards them
// because the service's queues may log from other threads.
std::mutex logMutex;
std::vector<std::string> logLines; // behind logMutex

void captureLine(Logger::Level, std::string_view line) {
    std::lock_guard lock(logMutex);
    logLines.emplace_back(line);
}

// Counts the captured lines that contain text anywhere in them, so a message logged twice counts
// 2.
std::size_t logged(const std::string& text) {
    std::lock_guard lock(logMutex);
    return static_cast<std::size_t>(std::count_if(logLines.begin(), logLines.end(),
                                                  [&](const auto& line) { return line.find(text) != std::string::npos; }));
}

// Records activation requests; the test decides how each one ends.
class FakeExtensions : public netfilter::SystemExtensionManager {
public:
    // The request is only stored. Nothing reaches its delegate until the test calls answer or
    // finish, which lets tests watch the activating state.
    void submitRequest(std::shared_ptr<netfilter::SystemExtensionRequest> request) override {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(request));
    }
    std::size_t submitted() {
        std::lock_guard lock(mutex);
        return requests.size();
    }
    // Tells the latest request's delegate, on its queue, as the system does.
    void answer(const std::function<void(netfilter::SystemExtensionRequestDelegate&, netfilter::SystemExtensionRequest&)>& event) {
        // The latest request is copied out under the lock, and the event is posted without holding
        // it. The posted block keeps the request alive through its shared_ptr. If the request has
        // no delegate by then, the event is dropped.
        std::shared_ptr<netfilter::SystemExtensionRequest> request;
        {
            std::lock_guard lock(mutex);
            request = requests.back();
        }
        request->queue().async([request, event] {
            if (const auto delegate = request->delegate()) {
                event(*delegate, *request);
            }
        });
    }
    // Ends the latest request with result, as the system does when an activation completes or is
    // deferred.
    void finish(SystemExtensionRequestResult result) {
        answer([result](auto& delegate, auto& request) { delegate.didFinishWithResult(request, result); });
    }

private:
    std::mutex mutex;
    std::vector<std::shared_ptr<netfilter::SystemExtensionRequest>> requests; // behind mutex
};

// The real manager of the temporary root, counting loads and saves; saves may be held back or failed, loads
// failed.
class CountingFilterManager : public netfilter::FilterManager {
public:
    // A failing load is still counted. Its error is delivered asynchronously on queue, as a real
    // completion is, never inside this call.
    void loadFromPreferences(netfilter::PreferencesCompletion completion) override {
        ++loads;
        if (failLoads) {
            queue.async([completion] { completion(PreferencesError{"load refused"}); });
            return;
        }
        FilterManager::loadFromPreferences(std::move(completion));
    }
    // A save is counted whether it fails, is parked or goes through to the real manager.
    void saveToPreferences(netfilter::PreferencesCompletion completion) override {
        ++saves;
        if (failSaves) {
            queue.async([completion] { completion(PreferencesError{"save refused"}); });
            return;
        }
        // A parked save does nothing until releaseSaves, so the service sees its save as still in
        // progress.
        if (holdSaves) {
            std::lock_guard lock(mutex);
            held.push_back(std::move(completion));
            return;
        }
        FilterManager::saveToPreferences(std::move(completion));
    }
    // Takes the parked completions and turns holding off under the lock, then performs the real
    // saves outside it, so saves begun from those completions go straight through.
    void releaseSaves() {
        std::vector<netfilter::PreferencesCompletion> completions;
        {
            std::lock_guard lock(mutex);
            completions.swap(held);
            holdSaves = false;
        }
        for (auto& completion : completions) {
            FilterManager::saveToPreferences(std::move(completion));
        }
    }
    std::atomic<int> loads{0};
    std::atomic<int> saves{0};
    std::atomic<bool> failLoads{false};
    std::atomic<bool> failSaves{false};
    bool holdSaves = false; // behind mutex once saves run

private:
    std::mutex mutex;
    std::vector<netfilter::PreferencesCompletion> held; // behind mutex
};

class NetworkFilterServiceTests : public ::testing::Test {
protected:
    // Installs the capturing sink and clears earlier lines, so each test's counts start at zero.
    void SetUp() override {
        previousSink = setLogSink(&captureLine);
        std::lock_guard lock(logMutex);
        logLines.clear();
    }
    void TearDown() override { setLogSink(previousSink); }

    // The service gets the fake extensions, the counting manager and the real loader of
    // transparent-proxy configurations. onStateChange captures the raw pointer, since the callback
    // is stored in the service it points to and the service calls it only while alive.
    std::unique_ptr<NetworkFilterService> makeService() {
        auto service = std::make_unique<NetworkFilterService>(NetworkFilterService::Platform{
            extensions, manager, &netfilter::TransparentProxyManager::loadAllFromPreferences});
        service->onStateChange = [this, raw = service.get()] { states.push_back(raw->state()); };
        return service;
    }

    // Pumps events until condition holds, with the helper's default timeout.
    bool waitFor(const std::function<bool()>& condition) { return halvern::testing::processEventsUntil(condition); }

    // Reads the configuration back from disk, independent of what the manager holds in memory.
    std::optional<netfilter::FilterConfiguration> saved() { return netfilter::loadFilterConfiguration(); }

    testing::TemporaryRoot root;
    std::shared_ptr<FakeExtensions> extensions = std::make_shared<FakeExtensions>();
    std::shared_ptr<CountingFilterManager> manager = std::make_shared<CountingFilterManager>();
    std::vector<State> states;
    LogSink previousSink = nullptr;
};

TEST_F(NetworkFilterServiceTests, TheFirstApplyActivatesTheExtensionThenSavesTheConfigurationEnabled) {
    auto service = makeService();
    EXPECT_EQ(service->state(), State::inactive());
    EXPECT_EQ(service->state().statusText(), "Traffic accounting is not installed yet");
    // The first argument is the traffic-control flag, here off, and the second the vendor
    // configuration to store.
    service->apply(false, json::Value{{"key", "value"}});
    ASSERT_TRUE(waitFor([&] { return extensions->submitted() == 1; }));
    EXPECT_EQ(service->state(), State::activating());
    EXPECT_EQ(service->state().statusText(), "Connecting system traffic accounting…");
    // Nothing is saved while activation is pending.
    EXPECT_EQ(manager->saves, 0);
    extensions->finish(SystemExtensionRequestResult::completed);
    ASSERT_TRUE(waitFor([&] { return service->state() == State::active(); }));
    // Exactly two transitions, activating then active, with none repeated.
    EXPECT_EQ(states, (std::vector<State>{State::activating(), State::active()}));
    EXPECT_EQ(service->state().statusText(), "Accounting and access rules active");
    EXPECT_EQ(logged("Refreshing Halvern filter configuration"), 1u);
    EXPECT_EQ(logged("Halvern filter configuration is attached"), 1u);
    const auto configuration = saved();
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->filterDataProviderBundleIdentifier, "com.tovesmark.halvern.Proxy");
    EXPECT_TRUE(configuration->filterSockets);
    EXPECT_FALSE(configuration->filterPackets);
    EXPECT_EQ(configuration->vendorConfiguration, (json::Value{{"key", "value"}}));
    EXPECT_EQ(configuration->localizedDescription, "Halvern Traffic Control");
    EXPECT_EQ(configuration->grade, "firewall");
    // Traffic control off changes nothing here: the filter stays enabled.
    EXPECT_TRUE(configuration->enabled);
}

TEST_F(NetworkFilterServiceTests, AnUnchangedConfigurationIsNotSavedAgainButAChangedOneIs) {
    auto service = makeService();
    service->apply(true);
    ASSERT_TRUE(waitFor([&] { return extensions->submitted() == 1; }));
    extensions->finish(SystemExtensionRequestResult::completed);
    ASSERT_TRUE(waitFor([&] { return service->state() == State::active(); }));
    ASSERT_EQ(manager->saves, 1);
    // Each apply after activation gives one more state notification and one more load, but never a
    // save, because neither flag value alters the configuration. That makes loads 1 + 3 = 4 while
    // saves stay 1.
    for (const bool enabled : {false, true, true}) {
        const auto before = states.size();
        service->apply(enabled);
        ASSERT_TRUE(waitFor([&] { return states.size() == before + 1; }));
        EXPECT_EQ(service->state(), State::active());
    }
    EXPECT_EQ(manager->loads, 4);
    EXPECT_EQ(manager->saves, 1);
    // Once ready, no further activation is asked for.
    EXPECT_EQ(extensions->submitted(), 1u);
    service->apply(true, json::Value{{"changed", true}});
    // The changed vendor configuration forces the second save. States reach 6: two from
    // activation, three from the loop and this one.
    ASSERT_TRUE(waitFor([&] { return manager->saves == 2 && states.size() == 6; }));
    EXPECT_EQ(saved()->vendorConfiguration, (json::Value{{"changed", true}}));
}

TEST_F(NetworkFilterServiceTests, AppliesDuringASaveAreFoldedIntoOneMoreSaveOfTheLatestConfiguration) {
    auto service = makeService();
    // Set before the first apply, so the save that follows activation is parked.
    manager->holdSaves = true;
    service->apply(true, json::Value{{"n", 0}});
    ASSERT_TRUE(waitFor([&] { return extensions->submitted() == 1; }));
    extensions->finish(SystemExtensionRequestResult::completed);
    ASSERT_TRUE(waitFor([&] { return manager->saves == 1; }));
    for (int n = 1; n <= 3; ++n) {
        service->apply(true, json::Value{{"n", n}});
        // Each apply made while the save is parked logs the in-progress message once, so the count
        // matches n after each one.
        ASSERT_TRUE(waitFor([&] { return logged("A Halvern filter configuration save is already in progress") == static_cast<std::size_t>(n); }));
    }
    manager->releaseSaves();
    // The three applies fold into one more save carrying the latest value, n = 3. The loads come
    // to 2: the first save's load and one for the folded save.
    ASSERT_TRUE(waitFor([&] { return manager->saves == 2 && logged("Halvern filter configuration is attached") == 2; }));
    EXPECT_EQ(manager->loads, 2);
    EXPECT_EQ(saved()->vendorConfiguration, (json::Value{{"n", 3}}));
    EXPECT_EQ(service->state(), State::active());
}

TEST_F(NetworkFilterServiceTests, AnApplyWhileActivationIsUnderWayAsksForNoSecondActivation) {
    auto service = makeService();
    service->apply(true);
    ASSERT_TRUE(waitFor([&] { return extensions->submitted() == 1; }));
    service->apply(true, json::Value{{"second", true}});
    // Nothing announces that the second apply found the request in flight: give it time to.
    halvern::testing::processEventsUntil([] { return false; }, 0.5);
    EXPECT_EQ(extensions->submitted(), 1u);
    // Only the activating state: the second apply produced no state change.
    EXPECT_EQ(states.size(), 1u);
    extensions->finish(SystemExtensionRequestResult::completed);
    ASSERT_TRUE(waitFor([&] { return service->state() == State::active(); }));
    EXPECT_EQ(manager->saves, 1);
    // The saved configuration is the second apply's, so the latest configuration wins over the one
    // given when activation was asked.
    EXPECT_EQ(saved()->vendorConfiguration, (json::Value{{"second", true}}));
}

TEST_F(NetworkFilterServiceTests, TheOldProxyConfigurationIsDisabledBeforeTheFilterIsSetUp) {
    std::filesystem::create_directories(paths::stateFolder());
    // Two transparent-proxy configurations, both enabled, each with an extra field that must
    // survive the rewrite.
    std::ofstream(paths::stateFolder() / "transparent-proxy-configurations.json")
        << R"([{"localizedDescription":"Other VPN","enabled":true,"extra":1},)"
           R"({"localizedDescription":"Halvern Traffic Control","enabled":true,"extra":2}])";
    auto service = makeService();
    service->apply(true);
    // Checked right after the request is submitted, before activation finishes. Only the entry
    // whose description matches the filter's is disabled, while the other entry and both extra
    // fields stay as they were.
    ASSERT_TRUE(waitFor([&] { return extensions->submitted() == 1; }));
    std::ifstream in(paths::stateFolder() / "transparent-proxy-configurations.json");
    const auto document = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_TRUE(document);
    EXPECT_EQ(*document, json::parse(R"([{"localizedDescription":"Other VPN","enabled":true,"extra":1},)"
                                     R"({"localizedDescription":"Halvern Traffic Control","enabled":false,"extra":2}])")
                             .value());
}

TEST_F(NetworkFilterServiceTests, ActivationOutcomesShowInTheStateAndAFailureIsTriedAgainAtTheNextApply) {
    struct Case {
        std::function<void(netfilter::SystemExtensionRequestDelegate&, netfilter::SystemExtensionRequest&)> event;
        State state;
        std::string text;
    };
    // Approval needed is not an end: that request stays in flight and fails later. A deferred
    // result and an error both become failed with their text, shown after "System accounting
    // unavailable: ".
    const std::vector<Case> cases = {
        {[](auto& delegate, auto& request) { delegate.requestNeedsUserApproval(request); },
         State::awaitingUserApproval(), "Permission required from an administrator"},
        {[](auto& delegate, auto& request) {
             delegate.didFinishWithResult(request, SystemExtensionRequestResult::willCompleteAfterReboot);
         },
         State::failed("A restart is needed to replace the extension"),
         "System accounting unavailable: A restart is needed to replace the extension"},
        {[](auto& delegate, auto& request) { delegate.didFailWithError(request, {"not allowed"}); },
         State::failed("not allowed"), "System accounting unavailable: not allowed"},
    };
    auto service = makeService();
    std::size_t requests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        service->apply(true);
        // Each apply after a failure submits a new request, so submissions grow by one per case.
        ASSERT_TRUE(waitFor([&] { return extensions->submitted() == requests + 1; }));
        ++requests;
        extensions->answer(c.event);
        ASSERT_TRUE(waitFor([&] { return service->state() == c.state; }));
        EXPECT_EQ(service->state().statusText(), c.text);
        if (c.state == State::awaitingUserApproval()) {
            // Still in flight: the request ends later.
            extensions->answer([](auto& delegate, auto& request) { delegate.didFailWithError(request, {"later"}); });
            ASSERT_TRUE(waitFor([&] { return service->state() == State::failed("later"); }));
        }
    }
    // No activation completed in any case, so the configuration was never loaded.
    EXPECT_EQ(manager->loads, 0);
    extensions->answer([](auto& delegate, auto& request) {
        // Offered the same identifier with version "1" installed and "2" new, the delegate chooses
        // to replace the extension.
        EXPECT_EQ(delegate.actionForReplacingExtension(request, {"com.tovesmark.halvern.Proxy", "1"},
                                                       {"com.tovesmark.halvern.Proxy", "2"}),
                  netfilter::SystemExtensionReplacementAction::replace);
    });
}

TEST_F(NetworkFilterServiceTests, ALoadOrSaveThatFailsShowsItsReason) {
    struct Case {
        bool failLoads;
        std::string log;
        std::string reason;
    };
    std::size_t requests = 0;
    // First a failing load, then a failing save. The state's text is the reason followed by the
    // translated try-again sentence, and the log line appears once.
    for (const Case& c : {Case{true, "Could not load Halvern filter preferences: load refused", "load refused"},
                         Case{false, "Could not save Halvern filter preferences: save refused", "save refused"}}) {
        SCOPED_TRACE(c.reason);
        manager->failLoads = c.failLoads;
        manager->failSaves = !c.failLoads;
        auto service = makeService();
        service->apply(true);
        ASSERT_TRUE(waitFor([&] { return extensions->submitted() == requests + 1; }));
        ++requests;
        extensions->finish(SystemExtensionRequestResult::completed);
        ASSERT_TRUE(
            waitFor([&] { return service->state() == State::failed(c.reason + " " + L10n::text("Choose Try Again to set Halvern up again.")); }));
        EXPECT_EQ(logged(c.log), 1u);
        // Trying again starts from the activation, which waits for the services that keep the configuration.
        manager->failLoads = false;
        manager->failSaves = false;
        service->apply(true);
        ASSERT_TRUE(waitFor([&] { return extensions->submitted() == requests + 1; }));
        ++requests;
        extensions->finish(SystemExtensionRequestResult::completed);
        ASSERT_TRUE(waitFor([&] { return service->state() == State::active(); }));
        // The next case starts from no saved configuration, so that it has one to save.
        std::filesystem::remove(paths::filterConfigurationFile());
    }
}

TEST_F(NetworkFilterServiceTests, RecoveryTurnsOnlyTheAppsOwnFilterOffAndSaysWhatItCouldNotDo) {
    namespace fs = std::filesystem;
    using Kind = FilterShutdownOutcome::Kind;
    // Stores in the temporary root passed to disableForRecovery, so its writes can be read back
    // directly.
    const auto standard = std::make_shared<defaults::Defaults>(root.path() / "standard.sqlite", false);
    const auto group = std::make_shared<defaults::Defaults>(root.path() / "group.sqlite", false);
    std::ofstream(root.path() / "a-file") << "x";
    // A store whose database cannot be made: every write fails.
    const auto broken = std::make_shared<defaults::Defaults>(root.path() / "a-file" / "group.sqlite", false);
    struct Case {
        std::string name;
        std::optional<PreferencesError> loadError;
        std::optional<std::string> provider;
        bool failSave;
        std::shared_ptr<defaults::Defaults> suite;
        FilterShutdownOutcome outcome;
        bool turnedOff;
        bool stored;
    };
    const std::vector<Case> cases = {
        {"load error", PreferencesError{"no preferences"}, "com.tovesmark.halvern.Proxy", false, group,
         {Kind::failed, "no preferences", {}, "no preferences"}, false, false},
        {"other provider", std::nullopt, "com.example.filter", false, group, {Kind::notSetUp, {}, {}, {}}, false, false},
        {"no provider", std::nullopt, std::nullopt, false, group, {Kind::notSetUp, {}, {}, {}}, false, false},
        {"save error", std::nullopt, "com.tovesmark.halvern.Proxy", true, group,
         {Kind::failed, "save refused", {}, "save refused"}, true, false},
        {"own", std::nullopt, "com.tovesmark.halvern.Proxy", false, group, {Kind::turnedOff, {}, {}, {}}, true, true},
        {"group suite unwritable", std::nullopt, "com.tovesmark.halvern.Proxy", false, broken,
         {Kind::turnedOffPartly, {}, {},
          "The filter was turned off, but the shared block list could not be emptied and the shared block list's "
          "revision could not be advanced."},
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from traffic control on, one blocked identifier and revision 41.
        standard->set(true, "halvern.filterEnabled");
        group->set(defaults::Array{"com.a"}, "halvern.sharedBlockedBundleIdentifiers");
        group->set(std::int64_t{41}, "halvern.sharedBlockedRulesRevision");
        netfilter::FilterManagerValues values;
        // Without a provider, the manager's values hold no provider configuration at all.
        if (c.provider) {
            values.providerConfiguration = netfilter::FilterProviderConfiguration{*c.provider, true, false};
        }
        values.enabled = true;
        manager->setValues(values);
        manager->failSaves = c.failSave;
        std::optional<FilterShutdownOutcome> outcome;
        // The load error, if any, is handed in as if the preferences load had already finished
        // with it.
        NetworkFilterService::disableForRecovery(
            c.loadError, manager, [&](FilterShutdownOutcome given) { outcome = given; }, standard, c.suite);
        ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));
        EXPECT_EQ(*outcome, c.outcome) << outcome->detail;
        // The manager's filter is disabled only when the case turns it off, including the
        // save-error case, whose values were changed before the save failed.
        EXPECT_EQ(manager->values().enabled, !c.turnedOff);
        // Traffic control is stored off only when the filter was turned off and saved. With a
        // failed save the flag stays true.
        EXPECT_EQ(standard->boolean("halvern.filterEnabled"), !(c.turnedOff && !c.failSave));
        // When stored, the list is emptied and the revision advances 41 → 42. The broken-suite
        // case reads back the intact group store, so it shows 1 entry and 41.
        EXPECT_EQ(group->array("halvern.sharedBlockedBundleIdentifiers")->size(), c.stored ? 0u : 1u);
        EXPECT_EQ(group->integer("halvern.sharedBlockedRulesRevision"), c.stored ? 42 : 41);
    }
}

TEST_F(NetworkFilterServiceTests, AnExtensionIsActivatedOnlyWhenItsProgramIsThereAndSignedAsIt) {
    // Signs copies with test keys in the temporary root.
    testing::TestSigning signing(root);
    const auto folder = root.path() / "programs";
    struct Case {
        std::optional<testing::TestIdentity> identity;
        std::optional<std::string> failure;
    };
    // No program: not installed. Right identifier and team: active. Wrong identifier or an ad hoc
    // signature: not validly signed.
    const std::vector<Case> cases = {
        {std::nullopt, "The system extension com.tovesmark.halvern.Proxy is not installed."},
        {testing::TestIdentity{testing::TestKey::development, "com.tovesmark.halvern.Proxy", testing::projectTeam},
         std::nullopt},
        {testing::TestIdentity{testing::TestKey::development, "com.tovesmark.halvern.Other", testing::projectTeam},
         "The system extension com.tovesmark.halvern.Proxy is not validly signed."},
        {testing::TestIdentity::adHoc("com.tovesmark.halvern.Proxy"),
         "The system extension com.tovesmark.halvern.Proxy is not validly signed."},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty programs folder, so an earlier case's copy cannot be
        // found.
        std::filesystem::remove_all(folder);
        if (c.identity) {
            // The signed copy is stored under the extension's identifier, where
            // InstalledSystemExtensions looks for it.
            signing.signedCopy(testing::sleepingProgram(), folder / "com.tovesmark.halvern.Proxy", *c.identity);
        }
        // Real installed-extension lookup over the folder, while the counting manager is shared
        // across cases.
        NetworkFilterService::Platform platform{std::make_shared<netfilter::InstalledSystemExtensions>(folder), manager,
                                                &netfilter::TransparentProxyManager::loadAllFromPreferences};
        NetworkFilterService real(platform);
        real.apply(true);
        if (c.failure) {
            ASSERT_TRUE(waitFor([&] { return real.state() == State::failed(*c.failure); })) << *c.failure;
        } else {
            ASSERT_TRUE(waitFor([&] { return real.state() == State::active(); }));
        }
    }
}

} // namespace
} // namespace halvern
