/*
 * Exercises the automation controller through a fixture that each test builds with make():
 * configurations stored in the settings or refused and put back, the document size limit, an
 * unreadable stored value kept aside, schedules applied on timer ticks, publications retried after
 * failure, nothing applied before setup, the manual pause, one path monitor per run, and saved
 * Wi-Fi recognition. Assertions read back what the controller stored, what the coordinator's
 * switch and rows show, and what the bridge and helper client recorded.
 */
#include "app/automation/controller/tests/AutomationFixture.h"

#include "platform/log/Logger.h"

#include <QSignalSpy>

#include <thread>

namespace halvern::testing {
namespace {

// Decodes what the controller stored under the configuration key, so assertions compare the stored
// value and not only the in-memory one; absent data gives nothing.
std::optional<AutomationConfiguration> storedConfiguration(const app::Settings& store) {
    const auto data = store.data(automationConfigurationKey);
    if (!data) {
        return std::nullopt;
    }
    return AutomationConfiguration::decoded(*data);
}

// Pads profile 1 with rules of long keys until the configuration's document is exactly `size` bytes. A
// rule added to a non-empty map costs its key and 8 bytes: quotes, colon, "true" and a comma.
void padTo(AutomationConfiguration& configuration, std::size_t size) {
    // Needs profile 1 to hold at least one rule already, so every added rule pays the comma
    // counted in its 8 bytes.
    auto& rules = configuration.profiles.at(0).rules;
    std::size_t next = 0;
    const auto add = [&](std::size_t length) {
        // A distinct numeric suffix keeps each key unique; the 'k' padding before it makes up the
        // requested length.
        const auto digits = std::to_string(next++);
        rules[std::string(length - digits.size(), 'k') + digits] = true;
    };
    // With a 1,000-byte key limit a full rule costs 1,008 bytes.
    constexpr std::size_t fullRule = maximumRuleKeyBytes + 8;
    // Needs `size` above the current size by more than 8 plus the suffix digits, or the
    // subtractions wrap.
    std::size_t missing = size - configuration.encoded()->size();
    // Full rules are added while more than one full rule plus 30 is missing, leaving at most
    // 1,038; for example 2,500 missing becomes 1,492, then 484.
    while (missing > fullRule + 30) {
        add(maximumRuleKeyBytes);
        missing -= fullRule;
    }
    // A remainder too big for one rule is split so 30 bytes are left for the last one, which then
    // has a 22-byte key, long enough for its suffix.
    if (missing > fullRule) {
        add(missing - 30 - 8);
        missing = 30;
    }
    // The last rule takes exactly what is missing; 484 missing adds a 476-byte key.
    add(missing - 8);
}

TEST_F(AutomationFixture, CommitStoresAValidChangeAndPutsAnInvalidOneBack) {
    make();
    QSignalSpy changes(automation, &AutomationController::configurationChanged);
    const auto valid = withProfile();
    // One signal for one accepted change, and the value reaches the store.
    automation->setConfiguration(valid);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(storedConfiguration(settings), valid);
    EXPECT_FALSE(automation->configurationError());

    auto invalid = valid;
    // A schedule naming profile 9, which none of the profiles has, makes the whole configuration
    // invalid.
    invalid.schedules.push_back({uuid(10), false, uuid(9), {2}, 0, 60});
    automation->setConfiguration(invalid);
    // Observers see the new value and then the previous one again.
    EXPECT_EQ(changes.count(), 3);
    // The refused value is not kept in memory either.
    EXPECT_EQ(automation->configuration(), valid);
    EXPECT_EQ(automation->configurationError(), "Changes were not saved: check your profiles, networks and schedules.");
    EXPECT_EQ(storedConfiguration(settings), valid);

    auto next = valid;
    // A valid change after a refused one is stored and clears the error.
    next.disableOnUnassignedNetwork = true;
    automation->setConfiguration(next);
    EXPECT_FALSE(automation->configurationError());
    EXPECT_EQ(storedConfiguration(settings), next);
}

TEST_F(AutomationFixture, DocumentOfTwoMillionBytesIsStoredAndResumeOrSelectionThatWouldGrowItReportFailure) {
    make();
    auto configuration = withProfile();
    // Both flags start so that resuming or selecting turns "true" into "false".
    configuration.manualPaused = true;
    configuration.activeProfileID = uuid(1);
    // "false" is one byte longer than "true": resuming or selecting makes the document 2,000,001 bytes.
    padTo(configuration, maximumConfigurationDocumentBytes);
    automation->setConfiguration(configuration);
    ASSERT_FALSE(automation->configurationError());
    // A document of exactly the maximum size is accepted.
    ASSERT_EQ(settings.data(automationConfigurationKey)->size(), maximumConfigurationDocumentBytes);

    // The refusal comes from the grown document, and the pause stays in memory as in the store.
    EXPECT_FALSE(automation->resume());
    EXPECT_TRUE(automation->configuration().manualPaused);
    EXPECT_EQ(automation->configurationError(),
              "Changes were not saved: too many rules. Remove unused profiles or rules and try again.");
    EXPECT_FALSE(automation->selectProfile(uuid(1)));
    EXPECT_TRUE(automation->configuration().manualPaused);
    EXPECT_EQ(storedConfiguration(settings), configuration);
}

// The sink that was installed before, put back once make() has run.
LogSink previousSink = nullptr;
std::vector<std::string>& capturedErrors() {
    static std::vector<std::string> lines;
    return lines;
}
// Only error lines are kept, so the test can see that reading the bad value logged something.
void captureErrors(Logger::Level level, std::string_view line) {
    if (level == Logger::Level::error) {
        capturedErrors().emplace_back(line);
    }
}

TEST_F(AutomationFixture, UnreadableStoredConfigurationIsKeptAsideBeforeTheFirstStoreReplacesIt) {
    const std::string version2 =
        R"({"version":2,"profiles":[],"schedules":[],"networks":[],"automaticSelection":true,"manualPaused":false})";
    // A truncated document, a well-formed document that is still read as unreadable, and a value
    // of the wrong type.
    const defaults::Value unreadable[] = {
        defaults::Data{'{', 'n', 'o'},
        defaults::Data(version2.begin(), version2.end()),
        defaults::Value("a text where data belongs"),
    };
    for (const auto& value : unreadable) {
        // Destroys the previous round's coordinator before the store is rewritten, so make()
        // starts from the value just set.
        coordinator.reset();
        // Each round starts without a value kept aside, so its own keeping aside can be observed.
        settings.remove(AutomationController::unreadableConfigurationKey);
        settings.set(automationConfigurationKey, value);
        capturedErrors().clear();
        // The capture covers only make(), where the stored value is read.
        previousSink = setLogSink(captureErrors);
        make();
        setLogSink(previousSink);
        // An unreadable value gives the empty configuration.
        EXPECT_EQ(automation->configuration(), AutomationConfiguration{});
        EXPECT_FALSE(capturedErrors().empty());
        // Reading alone changes nothing stored.
        EXPECT_EQ(settings.object(automationConfigurationKey), value);
        EXPECT_FALSE(settings.object(AutomationController::unreadableConfigurationKey));

        // The first store copies the unreadable value aside before overwriting it.
        const auto saved = automation->saveProfile("Office");
        ASSERT_TRUE(saved);
        EXPECT_EQ(settings.object(AutomationController::unreadableConfigurationKey), value);
        EXPECT_EQ(storedConfiguration(settings), automation->configuration());
        // Only the value found at creation is kept aside, once.
        automation->saveProfile("Home");
        EXPECT_EQ(settings.object(AutomationController::unreadableConfigurationKey), value);
    }
}

TEST_F(AutomationFixture, ScheduleBoundaryAppliesItsProfileOnATimerTick) {
    make();
    auto configuration = withProfile();
    configuration.automaticSelection = true;
    // A schedule on day 2 from 9*60 to 17*60 minutes, enabled and naming profile 1.
    configuration.schedules.push_back({uuid(10), true, uuid(1), {2}, 9 * 60, 17 * 60});
    automation->setConfiguration(configuration);
    automation->start();
    EXPECT_EQ(automation->status(), "Outside schedule");
    EXPECT_FALSE(coordinator->filterEnabled());
    EXPECT_FALSE(automation->configuration().activeProfileID);

    clock.moveWall(3600); // 09:00
    // The tick arrives through the controller's timer, so the status is polled rather than read at
    // once.
    ASSERT_TRUE(waitFor([&] { return automation->status() == "Scheduled"; }));
    EXPECT_TRUE(coordinator->filterEnabled());
    // Profile 1's rules block row 0 and allow row 1.
    EXPECT_FALSE(row(0).isAllowed);
    EXPECT_TRUE(row(1).isAllowed);
    ASSERT_TRUE(automation->selectedProfile());
    EXPECT_EQ(automation->selectedProfile()->id, uuid(1));
    // Automatic selection keeps the applied profile as the active one, stored.
    EXPECT_EQ(automation->configuration().activeProfileID, uuid(1));
    EXPECT_EQ(storedConfiguration(settings)->activeProfileID, uuid(1));

    // An unchanged decision is not applied again.
    const auto publications = bridge.publications.size();
    automation->evaluate(dispatch::wallNow());
    automation->evaluate(dispatch::wallNow());
    EXPECT_EQ(bridge.publications.size(), publications);
    // ... until the coordinator forgets it, as after a failed publication.
    automation->setLastApplied(std::nullopt);
    automation->evaluate(dispatch::wallNow());
    EXPECT_GT(bridge.publications.size(), publications);

    clock.moveWall(8 * 3600); // 17:00
    // The end minute of the schedule already counts as outside it.
    ASSERT_TRUE(waitFor([&] { return automation->status() == "Outside schedule"; }));
    EXPECT_FALSE(coordinator->filterEnabled());
    automation->stop();
}

TEST_F(AutomationFixture, PublicationThatFailsWhileAProfileIsAppliedIsAppliedAgainAtTheNextPass) {
    make();
    automation->setConfiguration(withProfile());
    // The bridge now refuses publications.
    bridge.accepts = false;
    // The selection itself is still accepted; only its publication failed.
    ASSERT_TRUE(automation->selectProfile(uuid(1)));
    EXPECT_TRUE(coordinator->rulePublicationError());
    // A failed publication leaves nothing recorded as applied, which is what lets the next pass
    // try again.
    EXPECT_FALSE(automation->lastApplied());
    bridge.accepts = true;
    const auto publications = bridge.publications.size();
    automation->evaluate(dispatch::wallNow());
    EXPECT_GT(bridge.publications.size(), publications);
    ASSERT_TRUE(automation->lastApplied());
    EXPECT_EQ(automation->lastApplied()->profileID, uuid(1));
    EXPECT_FALSE(coordinator->rulePublicationError());
}

TEST_F(AutomationFixture, BeforeSetupNothingIsApplied) {
    // make(false) builds the controller with network-control setup not started.
    make(false);
    auto configuration = withProfile();
    automation->setConfiguration(configuration);
    // The selection is accepted and stored, but nothing reaches the filter and row 0 keeps its
    // access.
    EXPECT_TRUE(automation->selectProfile(uuid(1)));
    EXPECT_EQ(automation->status(), "Finish setting up Halvern first");
    EXPECT_FALSE(automation->lastApplied());
    EXPECT_FALSE(coordinator->filterEnabled());
    EXPECT_TRUE(row(0).isAllowed);
}

TEST_F(AutomationFixture, ManualSwitchPausesAutomationUntilItResumes) {
    make();
    automation->setConfiguration(withProfile());
    ASSERT_TRUE(automation->selectProfile(uuid(1)));
    EXPECT_EQ(automation->status(), "Selected profile");
    EXPECT_TRUE(coordinator->filterEnabled());

    // Turning the coordinator's switch as the user would pauses automation and stores the pause.
    coordinator->setTrafficControl(false);
    EXPECT_TRUE(automation->configuration().manualPaused);
    EXPECT_TRUE(storedConfiguration(settings)->manualPaused);
    EXPECT_EQ(automation->status(), "Automation paused");
    // The pause also drops the selected profile and the applied record.
    EXPECT_FALSE(automation->selectedProfile());
    EXPECT_FALSE(automation->lastApplied());
    EXPECT_FALSE(coordinator->filterEnabled());
    // While paused the user's own switch stands.
    automation->evaluate(dispatch::wallNow());
    EXPECT_FALSE(coordinator->filterEnabled());

    // Resuming clears the stored pause and applies the selected profile again.
    EXPECT_TRUE(automation->resume());
    EXPECT_FALSE(automation->configuration().manualPaused);
    EXPECT_EQ(automation->status(), "Selected profile");
    EXPECT_TRUE(coordinator->filterEnabled());
}

TEST_F(AutomationFixture, PathChangesAreEvaluatedOnlyWithinTheRunThatHeardThem) {
    make();
    auto configuration = withProfile();
    configuration.automaticSelection = true;
    configuration.networks.push_back({AutomationNetworkKind::wifi, uuid(1)});
    automation->setConfiguration(configuration);
    automation->start();
    // A second start while running makes no second monitor.
    automation->start();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_TRUE(automation->isStarted());
    EXPECT_EQ(automation->status(), "Manual control");

    // Delivered from another thread; the controller takes it on the GUI thread, hence the wait.
    std::thread([&] { monitors[0]->deliver({true, false, false, true, false, std::nullopt}); }).join();
    ASSERT_TRUE(waitFor([&] { return automation->status() == "Wi-Fi"; }));
    EXPECT_TRUE(coordinator->filterEnabled());

    automation->stop();
    EXPECT_TRUE(monitors[0]->cancelled);
    EXPECT_FALSE(automation->isStarted());
    // Each new run gets a new monitor, so monitors[1] belongs to this run.
    automation->start();
    ASSERT_EQ(monitors.size(), 2u);
    // A path of the earlier run that arrives late is dropped; the new run's own is taken.
    monitors[0]->deliver({true, false, false, false, true, std::nullopt});
    monitors[1]->deliver({true, false, false, false, false, std::nullopt});
    ASSERT_TRUE(waitFor([&] { return !automation->network().wifi; }));
    // The network shown is the one from monitors[1]'s path.
    EXPECT_FALSE(automation->network().ethernet);
    automation->stop();
}

TEST_F(AutomationFixture, SavedWiFiNetworkIsRecognisedOnlyWithRecognitionOnAndPublishedWithTheRules) {
    make();
    auto configuration = withProfile();
    configuration.automaticSelection = true;
    automation->setConfiguration(configuration);
    // The reader has a network, but recognition is still off.
    wiFi->network = WiFiNetwork{"Hotel Lobby", std::string(64, 'e')};
    automation->start();
    monitors[0]->deliver({true, false, false, true, false, std::nullopt});
    ASSERT_TRUE(waitFor([&] { return automation->network().wifi; }));
    // Without recognition no name is read and nothing can be saved.
    EXPECT_FALSE(automation->currentWiFiName());
    EXPECT_FALSE(automation->saveCurrentWiFiNetwork(uuid(1)));

    // Turning recognition on asks the reader for permission once.
    automation->enableWiFiRecognition();
    EXPECT_EQ(wiFi->authorizationRequests, 1);
    EXPECT_EQ(automation->currentWiFiName(), "Hotel Lobby");
    const auto saved = automation->saveCurrentWiFiNetwork(uuid(1));
    ASSERT_TRUE(saved);
    // The saved network is recognised at once, with no new path needed.
    EXPECT_EQ(automation->network().savedNetworkID, saved);
    EXPECT_EQ(automation->status(), "Saved network: Hotel Lobby");
    // The rules went out again carrying the network in use.
    EXPECT_EQ(helperClient.networkUpdates.back(), saved);

    // Stopping while a saved network is in use publishes once more, without it.
    const auto publications = bridge.publications.size();
    automation->stop();
    // Stopping sends the helper an update without a network.
    EXPECT_EQ(helperClient.networkUpdates.back(), std::nullopt);
    EXPECT_EQ(bridge.publications.size(), publications + 1);
    // Stopping while none is in use publishes nothing.
    wiFi->network.reset();
    automation->start();
    EXPECT_FALSE(automation->currentWiFiName());
    EXPECT_FALSE(automation->network().savedNetworkID);
    const auto beforeStop = bridge.publications.size();
    automation->stop();
    EXPECT_EQ(bridge.publications.size(), beforeStop);
}

} // namespace
} // namespace halvern::testing
