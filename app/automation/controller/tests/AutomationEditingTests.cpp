/*
 * Checks the controller's editing operations against a base configuration of two profiles: saving,
 * updating and forgetting Wi-Fi networks up to 64, pausing, resuming and selecting, capturing a
 * profile's rules from the coordinator's current rows within the limits on names, profiles, rules
 * and key lengths, recording access changes into the active profile, deleting a profile with
 * everything that names it, binding network kinds, moving schedules and localised application
 * names. Each case starts from the same accepted base and compares the controller's configuration
 * after every step.
 */
#include "app/automation/controller/tests/AutomationFixture.h"
#include "app/coordination/built-in/BuiltInCatalogue.h"

#include "app/localization/L10n.h"
#include "platform/log/Logger.h"

namespace halvern::testing {
namespace {

// Starts every case from withProfile() plus an "Office" profile 2 with no rules, quota or network.
class Editing : public AutomationFixture {
protected:
    void SetUp() override {
        make();
        base = withProfile();
        base.profiles.push_back({uuid(2), "Office", {}, {}, {}});
        automation->setConfiguration(base);
        // The base has to be accepted as it is, or comparisons with it below would mean nothing.
        ASSERT_EQ(automation->configuration(), base);
    }

    const AutomationConfiguration& now() const { return automation->configuration(); }

    AutomationConfiguration base;
};

TEST_F(Editing, SavingTheCurrentWiFiNetworkNeedsRecognitionAWiFiPathAndAKnownProfile) {
    wiFi->network = WiFiNetwork{"Hotel", std::string(64, 'e')};
    automation->start();
    // Runs the queued calls right after delivering, so the path is taken before the next line
    // instead of being waited for.
    const auto path = [&](AutomationNetworkState state) {
        monitors.back()->deliver(state);
        runQueuedCalls();
    };
    // Each refusal below changes a single condition: recognition, being online, a Wi-Fi path, then
    // a known profile.
    path({true, false, false, true, false, {}});
    EXPECT_FALSE(automation->saveCurrentWiFiNetwork(uuid(1))) << "recognition off";
    automation->enableWiFiRecognition();
    path({false, false, false, true, false, {}});
    EXPECT_FALSE(automation->saveCurrentWiFiNetwork(uuid(1))) << "offline";
    path({true, false, false, false, true, {}});
    EXPECT_FALSE(automation->saveCurrentWiFiNetwork(uuid(1))) << "Ethernet";
    path({true, false, false, true, false, {}});
    EXPECT_FALSE(automation->saveCurrentWiFiNetwork(uuid(9))) << "unknown profile";
    // No refused save creates the list of saved networks.
    EXPECT_FALSE(now().savedNetworks);

    const auto saved = automation->saveCurrentWiFiNetwork(uuid(1));
    ASSERT_TRUE(saved);
    ASSERT_TRUE(now().savedNetworks);
    // The entry takes the name and fingerprint the reader gave, with the chosen profile and no
    // control setting.
    EXPECT_EQ(now().savedNetworks->at(0), (AutomationSavedNetwork{*saved, "Hotel", std::string(64, 'e'), uuid(1), {}}));
    // Saving it again under another name and profile keeps its identifier and stored name.
    wiFi->network->name = "Hotel (5 GHz)";
    // The same fingerprint under a new name is found again, so it keeps its identifier.
    EXPECT_EQ(automation->saveCurrentWiFiNetwork(uuid(2)), saved);
    EXPECT_EQ(now().savedNetworks->at(0).profileID, uuid(2));
    EXPECT_EQ(now().savedNetworks->at(0).name, "Hotel");
    // Saving with no profile clears the network's profile.
    EXPECT_EQ(automation->saveCurrentWiFiNetwork(std::nullopt), saved);
    EXPECT_FALSE(now().savedNetworks->at(0).profileID);

    // With 64 saved, a new one is refused and a saved one still works.
    auto full = now();
    // Adds 63 networks whose first two hex digits come from n % 16 and n / 16 (n = 17 gives "11"
    // and 62 'a'), so all are distinct and none matches the saved 'e' fingerprint, for 64 in all.
    for (int n = 1; n < 64; ++n) {
        std::string fingerprint(64, 'a');
        fingerprint[0] = "0123456789abcdef"[n % 16];
        fingerprint[1] = "0123456789abcdef"[n / 16];
        full.savedNetworks->push_back({uuid(100 + n), "N", fingerprint, {}, {}});
    }
    automation->setConfiguration(full);
    ASSERT_EQ(now().savedNetworks->size(), 64u);
    // At the limit a save still succeeds for an already saved fingerprint.
    EXPECT_EQ(automation->saveCurrentWiFiNetwork(uuid(1)), saved);
    wiFi->network = WiFiNetwork{"Airport", std::string(64, 'f')};
    EXPECT_FALSE(automation->saveCurrentWiFiNetwork(uuid(1)));
    EXPECT_EQ(now().savedNetworks->size(), 64u);
    automation->stop();
}

TEST_F(Editing, SavedNetworkProfileControlAndForgetting) {
    auto configuration = base;
    configuration.savedNetworks = std::vector<AutomationSavedNetwork>{{uuid(40), "Hotel", std::string(64, 'e'), {}, {}}};
    // Profile 1's quota is bound to network 40; profile 2's is bound to no network.
    configuration.profiles[0].quota = AutomationQuota{10, AutomationQuotaCycle::week, uuid(40)};
    configuration.profiles[1].quota = AutomationQuota{10, AutomationQuotaCycle::week, {}};
    automation->setConfiguration(configuration);

    automation->updateSavedNetwork(uuid(40), uuid(9));
    EXPECT_EQ(now(), configuration) << "an unknown profile changes nothing";
    automation->updateSavedNetwork(uuid(41), uuid(1));
    EXPECT_EQ(now(), configuration) << "an unknown network changes nothing";
    automation->updateSavedNetwork(uuid(40), uuid(2));
    EXPECT_EQ(now().savedNetworks->at(0).profileID, uuid(2));
    automation->updateSavedNetwork(uuid(40), std::nullopt);
    EXPECT_FALSE(now().savedNetworks->at(0).profileID);

    automation->setSavedNetworkControl(uuid(40), false);
    EXPECT_EQ(now().savedNetworks->at(0).controlEnabled, false);
    automation->setSavedNetworkControl(uuid(40), true);
    EXPECT_EQ(now().savedNetworks->at(0).controlEnabled, true);

    // Forgetting a network removes the quota bound to it and leaves the unbound one.
    automation->forgetSavedNetwork(uuid(40));
    EXPECT_TRUE(now().savedNetworks->empty());
    EXPECT_FALSE(now().profiles[0].quota);
    EXPECT_TRUE(now().profiles[1].quota);
}

TEST_F(Editing, PausingWithNothingGovernedChangesNothing) {
    const auto before = now();
    // With the base settings there is nothing to pause, so the configuration is left as it was.
    automation->pauseForManualControl();
    EXPECT_EQ(now(), before);
    automation->setConfiguration([&] {
        auto configuration = before;
        configuration.automaticSelection = true;
        return configuration;
    }());
    // With automatic selection on, the same call stores the pause.
    automation->pauseForManualControl();
    EXPECT_TRUE(now().manualPaused);
}

TEST_F(Editing, ResumeReportsAKeptChangeAlsoWhenItsEvaluationRecordsTheAppliedProfile) {
    auto configuration = base;
    configuration.automaticSelection = true;
    configuration.manualPaused = true;
    // A Wi-Fi path picks profile 2 once automation runs unpaused.
    configuration.networks = {{AutomationNetworkKind::wifi, uuid(2)}};
    automation->setConfiguration(configuration);
    automation->start();
    monitors.back()->deliver({true, false, false, true, false, {}});
    ASSERT_TRUE(waitFor([&] { return automation->network().wifi; }));
    EXPECT_EQ(automation->status(), "Automation paused");

    // Resume reports success even though the evaluation it starts also stores the active profile.
    EXPECT_TRUE(automation->resume());
    EXPECT_FALSE(now().manualPaused);
    EXPECT_EQ(now().activeProfileID, uuid(2));
    EXPECT_EQ(automation->status(), "Wi-Fi");
    automation->stop();
}

TEST_F(Editing, SelectingAProfile) {
    auto configuration = base;
    configuration.automaticSelection = true;
    configuration.manualPaused = true;
    automation->setConfiguration(configuration);
    // An unknown profile is refused and leaves automatic selection on.
    EXPECT_FALSE(automation->selectProfile(uuid(9)));
    EXPECT_TRUE(now().automaticSelection);
    // Selecting a known profile turns automatic selection off, clears the pause, stores the
    // profile as active and applies it.
    EXPECT_TRUE(automation->selectProfile(uuid(2)));
    EXPECT_FALSE(now().automaticSelection);
    EXPECT_FALSE(now().manualPaused);
    EXPECT_EQ(now().activeProfileID, uuid(2));
    EXPECT_EQ(automation->lastApplied()->profileID, uuid(2));
}

// Keeps the error lines logged while the log sink is replaced below.
std::vector<std::string>& errors() {
    static std::vector<std::string> lines;
    return lines;
}
void keepErrors(Logger::Level level, std::string_view line) {
    if (level == Logger::Level::error) {
        errors().emplace_back(line);
    }
}

TEST_F(Editing, NewProfileFromTheCurrentRules) {
    // An empty name, a name of only whitespace and a 61-character name are all refused, storing
    // nothing.
    EXPECT_FALSE(automation->saveProfile(""));
    EXPECT_FALSE(automation->saveProfile(" \n\t "));
    EXPECT_FALSE(automation->saveProfile(std::string(61, 'n')));
    EXPECT_EQ(now(), base);

    const std::string blocked = row(2).id; // a copy: the rows are replaced
    coordinator->setAccess(blocked, false);
    // The surrounding whitespace is trimmed from the stored name.
    const auto saved = automation->saveProfile("  Night  ");
    ASSERT_TRUE(saved);
    const auto* profile = now().profile(saved);
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->name, "Night");
    EXPECT_EQ(profile->allowsNewApplications, coordinator->newApplicationsAllowed());
    EXPECT_FALSE(profile->quota);
    // One rule for each offered row, capped at maximumProfileRules.
    EXPECT_EQ(profile->rules.size(), std::min(coordinator->offeredApplications().size(), maximumProfileRules));
    EXPECT_EQ(profile->rules.at(row(2).id), false) << "a row of another platform is captured once it has a rule";
    EXPECT_EQ(profile->rules.at("com.tovesmark.halvern.system.software-update"), true);
    EXPECT_FALSE(profile->rules.contains("com.apple.Safari")) << "not found here, not seen, no rule";
    // Saving a profile does not make it the active one.
    EXPECT_NE(now().activeProfileID, saved);

    auto full = now();
    while (full.profiles.size() < maximumProfiles) {
        full.profiles.push_back({Uuid::random(), "P", {}, {}, {}});
    }
    automation->setConfiguration(full);
    // With maximumProfiles already present, one more is refused.
    EXPECT_FALSE(automation->saveProfile("One too many"));
    EXPECT_EQ(now().profiles.size(), maximumProfiles);
}

TEST_F(Editing, AProfileFromTheCurrentRulesListsThisMachinesApplications) {
    // Turning traffic control on allows every row and stores that, another platform's rows included.
    bridge.answersUsage = true;
    coordinator->setTrafficControl(true);
    ASSERT_TRUE(coordinator->filterEnabled());
    // The switch stored a rule even for another platform's row, which the captured profile still
    // leaves out below.
    ASSERT_EQ(settings.boolean("halvern.rule.com.apple.Safari"), true);
    coordinator->setAccess("com.apple.AppStore", false);

    const auto saved = automation->saveProfile("Here");
    ASSERT_TRUE(saved);
    const auto& rules = now().profile(saved)->rules;
    EXPECT_EQ(rules.at("com.apple.AppStore"), false) << "decided by the user";
    EXPECT_EQ(rules.at("com.tovesmark.halvern.system.software-update"), true);
    for (const auto& listed : coordinator->applications()) {
        // Only the row the user decided afterwards is captured among another platform's rows.
        if (isRowOfAnotherPlatform(listed) && listed.id != "com.apple.AppStore") {
            EXPECT_FALSE(rules.contains(listed.id)) << listed.id;
        }
    }
}

TEST_F(Editing, IdentifierTooLongForARuleIsLeftOutOfACapturedProfileAndLogged) {
    // Long enough for the filter (1,024 bytes) but not for a rule key (1,000).
    const std::string longIdentifier = "com.example." + std::string(1000, 'x');
    coordinator->addApplications({longIdentifier, "Long", root.path() / "Long.app"});
    ASSERT_TRUE(std::any_of(coordinator->applications().begin(), coordinator->applications().end(),
                            [&](const MonitoredApplication& row) { return row.id == longIdentifier; }));
    errors().clear();
    const auto previous = setLogSink(keepErrors);
    const auto saved = automation->saveProfile("Captured");
    // Refreshing profile 2's rules meets the same identifier.
    automation->updateProfileRules(uuid(2));
    setLogSink(previous);
    ASSERT_TRUE(saved);
    const auto* profile = now().profile(saved);
    EXPECT_FALSE(profile->rules.contains(longIdentifier));
    // Only the long identifier is left out of the offered rows.
    EXPECT_EQ(profile->rules.size(), coordinator->offeredApplications().size() - 1);
    EXPECT_EQ(now().profiles[1].rules, profile->rules);
    // Each of the two captures logs one error.
    EXPECT_EQ(errors().size(), 2u);
}

TEST_F(Editing, RefreshingAProfileFromTheCurrentRules) {
    auto configuration = base;
    // A quota that refreshing the profile must leave in place.
    configuration.profiles[0].quota = AutomationQuota{10, AutomationQuotaCycle::day, {}};
    automation->setConfiguration(configuration);
    const std::string blocked = row(4).id; // a copy: the rows are replaced
    coordinator->setAccess(blocked, false);
    // Refreshing keeps the name and quota, replacing the rules and the choice for new
    // applications.
    automation->updateProfileFromCurrentRules(uuid(1));
    const auto& profile = now().profiles[0];
    EXPECT_EQ(profile.name, "Hotel");
    EXPECT_TRUE(profile.quota);
    EXPECT_EQ(profile.rules.at(row(4).id), false);
    EXPECT_EQ(profile.allowsNewApplications, coordinator->newApplicationsAllowed());
}

TEST_F(Editing, AccessChangesGoToTheActiveProfileWhenTheyFit) {
    // With no active profile, an access change is not recorded anywhere.
    automation->recordAccessChange("com.example.new", false);
    EXPECT_EQ(now(), base) << "no active profile";

    ASSERT_TRUE(automation->selectProfile(uuid(2)));
    automation->recordAccessChange("com.example.new", false);
    // Recorded in the active profile 2, and overwritten by a later change to the same identifier.
    EXPECT_EQ(now().profiles[1].rules.at("com.example.new"), false);
    automation->recordAccessChange("com.example.new", true);
    EXPECT_EQ(now().profiles[1].rules.at("com.example.new"), true);

    auto full = now();
    // Fills profile 2 up to maximumProfileRules.
    for (std::size_t i = full.profiles[1].rules.size(); i < maximumProfileRules; ++i) {
        full.profiles[1].rules["app." + std::to_string(i)] = true;
    }
    automation->setConfiguration(full);
    automation->recordAccessChange("com.example.one-too-many", false);
    automation->recordAccessChange("halvern.allow:com.example", false);
    // Neither change is recorded in the full profile, and no error is reported for it.
    EXPECT_EQ(now(), full);
    EXPECT_FALSE(automation->configurationError());
}

TEST_F(Editing, DeletingAProfileTakesEveryReferenceWithIt) {
    auto configuration = base;
    // Schedules of profile 1, enabled and disabled, around one of profile 2, all of which must go.
    configuration.schedules = {{uuid(10), true, uuid(1), {2}, 0, 60},
                               {uuid(11), false, uuid(2), {3}, 0, 60},
                               {uuid(12), true, uuid(1), {4}, 0, 60},
                               {uuid(13), false, uuid(1), {5}, 0, 60}};
    configuration.networks = {{AutomationNetworkKind::wifi, uuid(1)}, {AutomationNetworkKind::ethernet, uuid(2)}};
    configuration.savedNetworks = std::vector<AutomationSavedNetwork>{
        {uuid(40), "A", std::string(64, 'a'), uuid(1), false},
        {uuid(41), "B", std::string(64, 'b'), uuid(2), {}},
        {uuid(42), "C", std::string(64, 'c'), uuid(1), {}},
    };
    configuration.activeProfileID = uuid(1);
    configuration.automaticSelection = true;
    automation->setConfiguration(configuration);
    ASSERT_EQ(now().activeProfileID, uuid(1));

    // Deleting profile 1 removes its schedules and its network binding, and clears it from saved
    // networks while keeping their control setting.
    automation->deleteProfile(uuid(1));
    EXPECT_EQ(now().profiles.size(), 1u);
    ASSERT_EQ(now().schedules.size(), 1u);
    EXPECT_EQ(now().schedules[0].id, uuid(11));
    EXPECT_EQ(now().networks, (std::vector<AutomationNetworkBinding>{{AutomationNetworkKind::ethernet, uuid(2)}}));
    EXPECT_EQ(*now().savedNetworks, (std::vector<AutomationSavedNetwork>{{uuid(40), "A", std::string(64, 'a'), {}, false},
                                                                         {uuid(41), "B", std::string(64, 'b'), uuid(2), {}},
                                                                         {uuid(42), "C", std::string(64, 'c'), {}, {}}}));
    // The active profile is cleared, but automatic selection stays on.
    EXPECT_FALSE(now().activeProfileID);
    EXPECT_TRUE(now().automaticSelection);
}

TEST_F(Editing, BindingAKindReplacesItsBindingAtTheEnd) {
    automation->setNetworkBinding(AutomationNetworkKind::wifi, uuid(1));
    automation->setNetworkBinding(AutomationNetworkKind::ethernet, uuid(2));
    // Binding a kind that is already bound drops its old binding and adds the new one at the end.
    automation->setNetworkBinding(AutomationNetworkKind::wifi, uuid(2));
    EXPECT_EQ(now().networks, (std::vector<AutomationNetworkBinding>{{AutomationNetworkKind::ethernet, uuid(2)},
                                                                     {AutomationNetworkKind::wifi, uuid(2)}}));
    // Binding a kind to an unknown profile, or to none, removes its binding.
    automation->setNetworkBinding(AutomationNetworkKind::ethernet, uuid(9));
    automation->setNetworkBinding(AutomationNetworkKind::wifi, std::nullopt);
    EXPECT_TRUE(now().networks.empty());
}

TEST_F(Editing, MovingASchedule) {
    auto configuration = base;
    configuration.schedules = {{uuid(10), true, uuid(1), {2}, 0, 60},
                               {uuid(11), true, uuid(1), {3}, 0, 60},
                               {uuid(12), true, uuid(1), {4}, 0, 60}};
    automation->setConfiguration(configuration);
    const auto order = [&] {
        std::vector<Uuid> identifiers;
        for (const auto& schedule : now().schedules) {
            identifiers.push_back(schedule.id);
        }
        return identifiers;
    };
    // None of these four moves has any effect: the first schedule upward, the last one downward, a
    // step past the end, an unknown identifier.
    automation->moveSchedule(uuid(10), -1);
    automation->moveSchedule(uuid(12), 1);
    automation->moveSchedule(uuid(10), 2);
    automation->moveSchedule(uuid(19), 1);
    EXPECT_EQ(order(), (std::vector<Uuid>{uuid(10), uuid(11), uuid(12)}));
    // Moving the second schedule up swaps it with the first.
    automation->moveSchedule(uuid(11), -1);
    EXPECT_EQ(order(), (std::vector<Uuid>{uuid(11), uuid(10), uuid(12)}));
}

TEST_F(Editing, ApplicationNamesAreShownInTheInterfaceLanguage) {
    EXPECT_EQ(automation->applicationName(row(0).id), row(0).name);
    // An identifier without a row and without a built-in name is shown as it is.
    EXPECT_EQ(automation->applicationName("com.example.unlisted"), "com.example.unlisted");
    // Names of built-in applications follow the interface language.
    EXPECT_EQ(automation->applicationName("com.apple.Music"), "Music");
    L10n::State::shared().setLanguage(HalvernLanguage::russian);
    EXPECT_EQ(automation->applicationName("com.apple.Music"), "Музыка");
    // Puts English back, since the language is shared with later tests.
    L10n::State::shared().setLanguage(HalvernLanguage::english);
}

} // namespace
} // namespace halvern::testing
