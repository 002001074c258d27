#include "app/automation/controller/AutomationController.h"
#include "app/coordination/built-in/StoredApplication.h"
#include "app/coordination/bridge-client/TrafficBridgeClient.h"
#include "app/coordination/coordinator/tests/CoordinatorFixture.h"
#include "app/localization/L10n.h"
#include "shared/ownership/RuleIdentifiers.h"

#include "app/platform/test-support/QtTestSupport.h"

#include <QCoreApplication>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace halvern::testing {

const MonitoredApplication* findRow(const FirewallCoordinator& coordinator, const std::string& identifier) {
    const auto& rows = coordinator.applications();
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.id == identifier; });
    return found == rows.end() ? nullptr : &*found;
}

namespace {

using Ids = std::vector<std::string>;

MonitoredApplication ruleRow(std::string id, bool allowed) {
    MonitoredApplication row;
    row.id = id;
    row.filterRuleIdentifier = std::move(id);
    row.isAllowed = allowed;
    return row;
}

bool contains(const Ids& list, const std::string& identifier) {
    return std::find(list.begin(), list.end(), identifier) != list.end();
}

class CoordinatorTest : public ::testing::Test, public CoordinatorFixture {};

TEST_F(CoordinatorTest, FirstLaunchSendsAnEmptyListAndLeavesTheFilterAlone) {
    auto coordinator = make();
    EXPECT_FALSE(coordinator->filterEnabled());
    EXPECT_FALSE(coordinator->isNetworkControlSetupStarted());
    EXPECT_FALSE(coordinator->isNetworkControlSetupPromptDismissed());
    EXPECT_FALSE(coordinator->activeTrafficSession());
    EXPECT_EQ(coordinator->period(), TrafficPeriod::today);
    EXPECT_TRUE(coordinator->isTrafficUsageLoading());
    EXPECT_EQ(coordinator->trafficHeaderMode(), TrafficHeaderMode::total);
    ASSERT_TRUE(findRow(*coordinator, std::string(rules::systemServices)));
    ASSERT_TRUE(findRow(*coordinator, std::string(rules::systemUnidentified)));
    EXPECT_GT(coordinator->applications().size(), coordinator->baselineApplications().size() - 1);
    EXPECT_TRUE(std::all_of(coordinator->applications().begin(), coordinator->applications().end(),
                            [](const auto& row) { return row.isAllowed; }));
    ASSERT_EQ(helper.publications.size(), 1u);
    EXPECT_TRUE(helper.lastPublished().empty());
    EXPECT_EQ(helper.publications.back().furtherAttempts, 10);
    EXPECT_TRUE(helper.registrations.empty());
    EXPECT_FALSE(std::filesystem::exists(paths::filterConfigurationFile()));
    EXPECT_EQ(helper.usage.size(), 1u);
    EXPECT_EQ(&coordinator->automation(), &coordinator->automation());
    EXPECT_FALSE(coordinator->applyAutomationProfile(std::nullopt, true));
}

TEST_F(CoordinatorTest, StoredStateAtCreation) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, defaults::Value>> stored;
        bool filterEnabled;
        bool setupStarted;
        bool session;
    };
    const std::string anchor = R"({"startedAt":720000000,"activationMinuteBaseline":{"a":{"inbound":1,"outbound":2}}})";
    const auto data = [](const std::string& text) { return defaults::Value(defaults::Data(text.begin(), text.end())); };
    const std::vector<Case> cases{
        {"stored off without a setup flag counts as started", {{"halvern.filterEnabled", defaults::Value(false)}},
         false, true, false},
        {"a setup flag of false counts as started", {{"halvern.networkControlSetupStarted", defaults::Value(false)}},
         false, true, false},
        {"traffic control of another type is off", {{"halvern.filterEnabled", defaults::Value(std::string("yes"))}},
         false, true, false},
        {"an undecodable session leaves none",
         {{"halvern.filterEnabled", defaults::Value(true)}, {"halvern.activeTrafficSession", data("{")}}, true, true,
         false},
        {"a stored session while on",
         {{"halvern.filterEnabled", defaults::Value(true)}, {"halvern.activeTrafficSession", data(anchor)}}, true,
         true, true},
        {"a stored session while off is not read",
         {{"halvern.filterEnabled", defaults::Value(false)}, {"halvern.activeTrafficSession", data(anchor)}}, false,
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [key, value] : defaults::Dictionary(standard.dictionaryRepresentation())) {
            standard.remove(key);
        }
        for (const auto& [key, value] : c.stored) {
            store(key, value);
        }
        helper = {};
        auto coordinator = make();
        EXPECT_EQ(coordinator->filterEnabled(), c.filterEnabled);
        EXPECT_EQ(coordinator->isNetworkControlSetupStarted(), c.setupStarted);
        EXPECT_EQ(helper.registrations, c.setupStarted ? std::vector<bool>{false} : std::vector<bool>{});
        EXPECT_EQ(coordinator->activeTrafficSession().has_value(), c.session);
        if (c.session) {
            EXPECT_EQ(coordinator->activeTrafficSession()->startedAt, 720000000 + 978307200);
            EXPECT_EQ(coordinator->activeTrafficSession()->activationMinuteBaseline.at("a"), (TrafficByteTotals{1, 2}));
        }
    }
}

TEST_F(CoordinatorTest, DecisionsAtCreationComeFromTheStoredRules) {
    store("halvern.newApplications.allowed", defaults::Value(false));
    store("halvern.rule.com.tovesmark.halvern.system.services", defaults::Value(true));
    store("halvern.rule.com.tovesmark.halvern.system.unidentified", defaults::Value(std::string("false")));
    auto coordinator = make();
    EXPECT_TRUE(findRow(*coordinator, "com.tovesmark.halvern.system.services")->isAllowed);
    // A value of another type counts as absent: the new-application default holds.
    EXPECT_FALSE(findRow(*coordinator, "com.tovesmark.halvern.system.unidentified")->isAllowed);
}

// Any program of the user, one the user blocked too, may start the app with arguments of its choosing: the start
// publishes the user's own decisions, and no argument the app takes changes one (the emergency exit's is the
// shell's, which makes no coordinator at all).
TEST_F(CoordinatorTest, NoLaunchArgumentChangesADecision) {
    store("halvern.networkControlSetupStarted", defaults::Value(true));
    store("halvern.filterEnabled", defaults::Value(true));
    store("halvern.rule.com.example.blocked", defaults::Value(false));
    const std::vector<std::vector<std::string>> launches{
        {}, {"--confirm-uninstalled-app", "com.example.blocked"}, {"--confirm-uninstalled-app", "com.example.blocked", "-x"}};
    for (const auto& arguments : launches) {
        SCOPED_TRACE(arguments.size());
        helper = {};
        auto coordinator = make(arguments);
        EXPECT_TRUE(coordinator->filterEnabled());
        EXPECT_EQ(storedRule("com.example.blocked"), false);
        ASSERT_FALSE(helper.publications.empty());
        EXPECT_TRUE(contains(helper.lastPublished(), "com.example.blocked"));
    }
}

TEST(PublishedList, EachAccessPath) {
    const std::string findMy = "com.tovesmark.halvern.system.find-my";
    const std::vector<MonitoredApplication> rows{ruleRow("com.example.blocked", false), ruleRow(findMy, true),
                                                 ruleRow("com.example.allowed", true),
                                                 ruleRow(std::string(rules::systemUnattributed), false)};
    // Off: nothing, whatever the rows say.
    EXPECT_TRUE(FirewallCoordinator::publishedRuleIdentifiers(false, rows, true).empty());
    EXPECT_TRUE(FirewallCoordinator::publishedRuleIdentifiers(false, rows, false).empty());
    // Block: the blocked rows; the unattributed row never yields an identifier.
    EXPECT_EQ(FirewallCoordinator::publishedRuleIdentifiers(true, rows, true), (Ids{"com.example.blocked"}));
    // Deny-unknown: the marker, then the allowed rows with their group members, sorted.
    const auto allowList = FirewallCoordinator::publishedRuleIdentifiers(true, rows, false);
    ASSERT_GE(allowList.size(), 5u);
    EXPECT_EQ(allowList.front(), rules::denyUnknown);
    EXPECT_TRUE(std::is_sorted(allowList.begin() + 1, allowList.end()));
    for (const auto& identifier : {std::string("com.example.allowed"), findMy,
                                   std::string("com.apple.icloud.findmydeviced"),
                                   std::string("com.apple.icloud.searchpartyd")}) {
        EXPECT_TRUE(contains(allowList, "halvern.allow:" + identifier)) << identifier;
    }
    EXPECT_FALSE(contains(allowList, "halvern.allow:com.example.blocked"));
    // Groups expanded when blocked.
    auto blockedGroup = rows;
    blockedGroup[1].isAllowed = false;
    const auto blocked = FirewallCoordinator::publishedRuleIdentifiers(true, blockedGroup, true);
    EXPECT_TRUE(contains(blocked, findMy));
    EXPECT_TRUE(contains(blocked, "com.apple.icloud.findmydeviced"));
    EXPECT_TRUE(contains(blocked, "com.apple.icloud.searchpartyuseragent"));
    EXPECT_TRUE(std::is_sorted(blocked.begin(), blocked.end()));
    EXPECT_EQ(std::adjacent_find(blocked.begin(), blocked.end()), blocked.end());
}

TEST(PublishedList, Capacity) {
    struct Case {
        const char* name;
        Ids list;
        bool publishable;
    };
    const std::vector<Case> cases{
        {"4,096 one-byte identifiers", Ids(4096, "a"), true},
        {"4,097", Ids(4097, "a"), false},
        {"1,024 bytes", Ids{std::string(1024, 'a')}, true},
        {"1,025 bytes", Ids{std::string(1025, 'a')}, false},
        {"an empty identifier", Ids{"a", ""}, false},
        {"200 of 1,000 bytes: JSON over 196,608", Ids(200, std::string(1000, 'a')), false},
        {"196 of 1,000 bytes", Ids(196, std::string(1000, 'a')), true},
        // Escapes count: 190 identifiers of 1,000 bytes fit as they are, not when every byte is a quote.
        {"escaped quotes", Ids(190, std::string(1000, '"')), false},
        {"nothing", Ids{}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FirewallCoordinator::isPublishableIdentifierList(c.list), c.publishable) << c.name;
    }
}

class PublicationTest : public CoordinatorTest {
protected:
    void SetUp() override {
        store("halvern.filterEnabled", defaults::Value(true));
        coordinator = make();
        coordinator->addApplications({"com.example.one", "One", "/Applications/One.app"});
        coordinator->addApplications({"com.example.two", "Two", "/Applications/Two.app"});
    }
    std::unique_ptr<FirewallCoordinator> coordinator;
};

TEST_F(PublicationTest, AllTrafficPauseAndTheAutomationHooks) {
    coordinator->setAutomationPausesAllTraffic(true);
    EXPECT_EQ(coordinator->blockedIdentifiers(), (Ids{std::string(rules::allTrafficPause)}));
    coordinator->publishRules();
    EXPECT_EQ(helper.lastPublished(), (Ids{std::string(rules::allTrafficPause)}));
    coordinator->setAutomationPausesAllTraffic(false);
    coordinator->publishRules();
    EXPECT_TRUE(helper.lastPublished().empty());
    // A forced sending repeats an unchanged list once.
    const auto sent = helper.publications.size();
    coordinator->setHasPublishedBlockedIdentifiers(false);
    coordinator->publishRules();
    coordinator->publishRules();
    EXPECT_EQ(helper.publications.size(), sent + 1);
}

TEST_F(PublicationTest, RevisionsAndFailures) {
    coordinator->setAccess("com.example.one", false);
    coordinator->setAccess("com.example.two", false);
    ASSERT_GE(helper.publications.size(), 2u);
    auto& first = helper.publications[helper.publications.size() - 2];
    auto& second = helper.publications.back();
    EXPECT_EQ(second.identifiers, (Ids{"com.example.one", "com.example.two"}));
    // The older sending fails after the newer one started: ignored.
    first.completion(false);
    EXPECT_FALSE(coordinator->rulePublicationError());
    EXPECT_TRUE(coordinator->hasPublishedBlockedIdentifiers());
    // The current one fails: the text, and the list counts as unsent; automation applies again.
    coordinator->automation().setLastApplied(AutomationDecision{});
    second.completion(false);
    ASSERT_TRUE(coordinator->rulePublicationError());
    EXPECT_FALSE(coordinator->hasPublishedBlockedIdentifiers());
    EXPECT_FALSE(coordinator->automation().lastApplied());
    const auto sent = helper.publications.size();
    coordinator->publishRules();
    ASSERT_EQ(helper.publications.size(), sent + 1);
    EXPECT_EQ(helper.lastPublished(), (Ids{"com.example.one", "com.example.two"}));
    helper.publications.back().completion(true);
    EXPECT_FALSE(coordinator->rulePublicationError());
}

TEST_F(PublicationTest, AccessChangesAreStoredAndPublishedOnce) {
    const auto sent = helper.publications.size();
    coordinator->setAccess("com.example.unknown", false);
    EXPECT_FALSE(storedRule("com.example.unknown"));
    coordinator->setAccess("com.example.one", true); // already allowed
    EXPECT_EQ(helper.publications.size(), sent);
    coordinator->setAccess("com.example.one", false);
    EXPECT_EQ(storedRule("com.example.one"), false);
    EXPECT_FALSE(findRow(*coordinator, "com.example.one")->isAllowed);
    EXPECT_EQ(helper.publications.size(), sent + 1);
    coordinator->publishRules();
    EXPECT_EQ(helper.publications.size(), sent + 1);
    // Turning control off sends the empty list once.
    coordinator->setTrafficControl(false);
    EXPECT_TRUE(helper.lastPublished().empty());
    EXPECT_EQ(helper.publications.size(), sent + 2);
}

TEST_F(CoordinatorTest, CapacityRefusesSwitchesAndAdditionsWithAReason) {
    // Blocked applications with long identifiers that nearly fill the filter, and one long allowed one.
    store("halvern.filterEnabled", defaults::Value(true));
    const std::string stem(990, 'x');
    std::vector<StoredApplication> stored;
    for (int i = 0; i < 195; ++i) {
        const std::string identifier = "com.example." + std::to_string(1000 + i) + stem;
        stored.push_back({identifier, "Long", "/Applications/Long.app", identifier, std::nullopt});
        store("halvern.rule." + stored.back().id, defaults::Value(i < 194 ? false : true));
    }
    ASSERT_TRUE(storeAddedApplications(standard, stored));
    auto coordinator = make();
    ASSERT_TRUE(FirewallCoordinator::isPublishableIdentifierList(helper.lastPublished()));
    ASSERT_EQ(helper.lastPublished().size(), 194u);

    // Adding one more blocked application is refused with its reason; nothing is added or stored.
    const std::string another = "com.example.another" + stem;
    store("halvern.rule." + another, defaults::Value(false));
    const auto rows = coordinator->applications();
    coordinator->addApplications({another, "Another", "/Applications/Another.app"});
    ASSERT_TRUE(coordinator->rulePublicationError());
    EXPECT_EQ(*coordinator->rulePublicationError(),
              L10n::text("Приложение не добавлено: системный фильтр не может принять ещё одно правило"));
    EXPECT_TRUE(coordinator->applications() == rows);
    EXPECT_EQ(loadAddedApplications(standard).size(), stored.size());

    // A switch that would overflow it is refused too, and the row keeps its value.
    coordinator->setAccess(stored.back().id, false);
    EXPECT_EQ(*coordinator->rulePublicationError(), L10n::text("Системный фильтр не может принять ещё одно правило"));
    EXPECT_TRUE(findRow(*coordinator, stored.back().id)->isAllowed);
    EXPECT_EQ(storedRule(stored.back().id), true);

    // A profile that would overflow it is not applied.
    AutomationProfile huge;
    for (const auto& application : stored) {
        huge.rules[application.id] = false;
    }
    EXPECT_FALSE(coordinator->applyAutomationProfile(huge, true));
    EXPECT_EQ(*coordinator->rulePublicationError(),
              L10n::text("Слишком много правил для системного фильтра; профиль не применён"));
    EXPECT_TRUE(coordinator->applications() == rows);
    EXPECT_EQ(storedRule(stored.back().id), true);
}

TEST_F(PublicationTest, AddedApplicationsAreStoredWithTheirFilterIdentity) {
    coordinator->setAccess("com.example.two", false);
    auto again = make();
    const auto* row = findRow(*again, "com.example.two");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->filterRuleIdentifier, "com.example.two");
    EXPECT_FALSE(row->isAllowed);
    // Reset: built-in rows only, their keys and the added list gone, other keys kept.
    again->resetRules();
    EXPECT_FALSE(findRow(*again, "com.example.two"));
    EXPECT_FALSE(standard.object("halvern.addedApplications"));
    EXPECT_EQ(storedRule("com.example.two"), false);
    EXPECT_FALSE(again->filterEnabled());
}

// An added application is a row its user can block at once: it comes with its stored decision (else the
// new-application default), a filter identity, and the mark that lists it before it has traffic; the mark
// outlives a usage reply that does not name it and the next launch, while a row that came from traffic has none.
TEST_F(CoordinatorTest, AnAddedApplicationIsABlockableRowWithItsStoredDecision) {
    store("halvern.filterEnabled", defaults::Value(true));
    auto coordinator = make();
    // A decision stored while the application had no row, as a profile's rule is.
    store("halvern.rule.com.example.decided", defaults::Value(false));
    helper.answerUsage(TrafficTotalsByIdentifier{{"com.example.seen", {4, 4}}});
    coordinator->addApplications({"com.example.decided", "Decided", "/Applications/Decided.app"});
    coordinator->addApplications({"com.example.fresh", "Fresh", "/Applications/Fresh.app"});

    const auto* decided = findRow(*coordinator, "com.example.decided");
    ASSERT_TRUE(decided);
    EXPECT_FALSE(decided->isAllowed) << "its stored decision";
    EXPECT_TRUE(decided->addedByUser);
    EXPECT_EQ(decided->bytes, 0);
    EXPECT_EQ(filterIdentity(*decided), "com.example.decided");
    EXPECT_TRUE(contains(helper.lastPublished(), "com.example.decided"));
    const auto* fresh = findRow(*coordinator, "com.example.fresh");
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->isAllowed) << "new applications are allowed";
    EXPECT_TRUE(fresh->addedByUser);
    EXPECT_FALSE(findRow(*coordinator, "com.example.seen")->addedByUser);

    // Its switch blocks it before it ever sent anything.
    coordinator->setAccess("com.example.fresh", false);
    EXPECT_TRUE(contains(helper.lastPublished(), "com.example.fresh"));
    EXPECT_EQ(storedRule("com.example.fresh"), false);

    coordinator->refreshTraffic();
    helper.answerUsage(TrafficTotalsByIdentifier{{"com.example.seen", {8, 8}}});
    EXPECT_TRUE(findRow(*coordinator, "com.example.decided")->addedByUser);
    std::map<std::string, std::optional<bool>> marks;
    for (const auto& stored : loadAddedApplications(standard)) {
        marks[stored.id] = stored.addedByUser;
    }
    EXPECT_EQ(marks.at("com.example.decided"), true);
    EXPECT_EQ(marks.at("com.example.fresh"), true);
    EXPECT_EQ(marks.at("com.example.seen"), std::nullopt);
    auto again = make();
    const auto* back = findRow(*again, "com.example.fresh");
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->addedByUser);
    EXPECT_FALSE(back->isAllowed);
    EXPECT_FALSE(findRow(*again, "com.example.seen")->addedByUser);
}

TEST_F(PublicationTest, AutomationProfiles) {
    AutomationProfile profile;
    profile.allowsNewApplications = false;
    profile.rules = {{"com.example.one", true}};
    coordinator->startNetworkControlSetup();
    EXPECT_EQ(helper.registrations.back(), true);
    EXPECT_EQ(standard.boolean("halvern.networkControlSetupStarted"), true);
    EXPECT_TRUE(coordinator->isNetworkControlSetupPromptDismissed());
    store("halvern.rule.com.example.gone", defaults::Value(false));
    ASSERT_TRUE(coordinator->applyAutomationProfile(profile, true));
    EXPECT_FALSE(storedRule("com.example.gone"));
    EXPECT_EQ(storedRule("com.example.one"), true);
    EXPECT_EQ(standard.boolean("halvern.newApplications.allowed"), false);
    EXPECT_FALSE(findRow(*coordinator, "com.example.two")->isAllowed);
    ASSERT_FALSE(helper.lastPublished().empty());
    EXPECT_EQ(helper.lastPublished().front(), rules::denyUnknown);
    EXPECT_TRUE(contains(helper.lastPublished(), "halvern.allow:com.example.one"));
    // Without a profile only traffic control follows, and the list is sent again even when unchanged.
    const auto sent = helper.publications.size();
    ASSERT_TRUE(coordinator->applyAutomationProfile(std::nullopt, true));
    EXPECT_EQ(helper.publications.size(), sent + 1);
    EXPECT_EQ(storedRule("com.example.one"), true);
    ASSERT_TRUE(coordinator->applyAutomationProfile(std::nullopt, false));
    EXPECT_FALSE(coordinator->filterEnabled());
    EXPECT_TRUE(helper.lastPublished().empty());
}

// An application seen only in traffic and blocked stays blocked from the first publication of the next
// run, before it sends anything again (it once came back only with its next bytes).
TEST_F(CoordinatorTest, AStoredBlockHoldsFromTheFirstPublicationOfARun) {
    store("halvern.filterEnabled", defaults::Value(true));
    store("halvern.networkControlSetupStarted", defaults::Value(true));
    {
        auto first = make();
        helper.answerUsage(TrafficTotalsByIdentifier{{"com.example.observed", {100, 0}}});
        ASSERT_TRUE(findRow(*first, "com.example.observed"));
        first->setAccess("com.example.observed", false);
        ASSERT_TRUE(contains(helper.lastPublished(), "com.example.observed"));
        // An observed application allowed as every new one is: nothing to hold, no row next time.
        first->refreshTraffic();
        helper.answerUsage(TrafficTotalsByIdentifier{{"com.example.quiet", {5, 0}}});
        ASSERT_TRUE(findRow(*first, "com.example.quiet"));
    }
    helper = {};
    auto relaunched = make();
    ASSERT_FALSE(helper.publications.empty());
    EXPECT_EQ(helper.publications.front().identifiers, (Ids{"com.example.observed"}));
    const auto* row = findRow(*relaunched, "com.example.observed");
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->isAllowed);
    EXPECT_FALSE(findRow(*relaunched, "com.example.quiet"));
}

// The store may refuse a write (here another connection holds the database's lock past the store's
// patience, as a program of the user could): the switch then shows what is stored, says so, and the
// published list follows what is stored, not what was asked.
TEST_F(PublicationTest, ADecisionTheStoreRefusesIsShownAsStored) {
    ASSERT_TRUE(standard.flush());
    standard.store()->setBusyTimeout(20);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(standard.store()->databaseFile().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    coordinator->setAccess("com.example.one", false);
    // Shown at once, stored behind: the window never waits for the store.
    EXPECT_FALSE(findRow(*coordinator, "com.example.one")->isAllowed);
    EXPECT_EQ(helper.lastPublished(), (Ids{"com.example.one"}));
    ASSERT_TRUE(standard.flush());
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);

    ASSERT_TRUE(processEventsUntil([&] { return findRow(*coordinator, "com.example.one")->isAllowed; }));
    EXPECT_EQ(coordinator->rulePublicationError(), "The change was not saved: the settings service did not take it.");
    EXPECT_TRUE(helper.lastPublished().empty());
    EXPECT_EQ(standard.store()->object("halvern.rule.com.example.one"), std::nullopt);
}

// A marker of the rule set is nobody's identity: traffic filed under one (or under a group the app does
// not know) is counted as unidentified, and no row, rule key or addition ever carries it, so no switch
// can publish it and block everything.
TEST_F(PublicationTest, MarkersOfTheRuleSetAreNeverRowsRuleKeysOrPublications) {
    const Ids markers{std::string(rules::allTrafficPause), std::string(rules::denyUnknown), "halvern.allow:com.example.one",
                      "com.tovesmark.halvern.system.not-a-group", "com.tovesmark.halvern.category.made-up"};
    TrafficTotalsByIdentifier totals;
    for (const auto& marker : markers) {
        totals[marker] = {10, 0};
    }
    coordinator->refreshTraffic();
    helper.failAllUsage();
    coordinator->refreshTraffic();
    helper.answerUsage(totals);
    for (const auto& marker : markers) {
        EXPECT_FALSE(findRow(*coordinator, marker)) << marker;
        coordinator->setAccess(marker, false);
        EXPECT_FALSE(storedRule(marker)) << marker;
        coordinator->addApplications({marker, "Claims a marker", "/Applications/Marker.app"});
        EXPECT_FALSE(findRow(*coordinator, marker)) << marker;
    }
    EXPECT_EQ(coordinator->trafficByApplication().at(std::string(rules::systemUnidentified)).inbound, 50);
    // A group the app knows stays its own row.
    EXPECT_TRUE(findRow(*coordinator, std::string(rules::systemServices)));

    // A row that claims a marker (an application bundle may carry any identifier) publishes nothing for it.
    EXPECT_TRUE(FirewallCoordinator::blockedRuleIdentifiers(
                    true, {ruleRow(std::string(rules::allTrafficPause), false), ruleRow("halvern.allow:x", false)})
                    .empty());
    // Nor does a profile that names one.
    coordinator->startNetworkControlSetup();
    AutomationProfile profile;
    profile.rules = {{std::string(rules::allTrafficPause), false}, {"com.example.one", false}};
    ASSERT_TRUE(coordinator->applyAutomationProfile(profile, true));
    EXPECT_FALSE(storedRule(std::string(rules::allTrafficPause)));
    EXPECT_EQ(helper.lastPublished(), (Ids{"com.example.one"}));
}

// What the monitor saw of the real filter reaches the coordinator: a configuration turned off from outside
// (the recovery launch) turns traffic control off in the running app and says so.
TEST_F(CoordinatorTest, AFilterTurnedOffFromOutsideIsShownAndTakenAsControlOff) {
    store("halvern.filterEnabled", defaults::Value(true));
    store("halvern.networkControlSetupStarted", defaults::Value(true));
    auto coordinator = make();
    FilterEnforcement running{true, true, true, true};
    coordinator->setFilterEnforcement(running);
    EXPECT_FALSE(coordinator->enforcementWarning());
    EXPECT_TRUE(coordinator->filterEnabled());

    auto stopped = running;
    stopped.extensionFiltering = false;
    coordinator->setFilterEnforcement(stopped);
    EXPECT_EQ(coordinator->enforcementWarning(), "The network filter is not running: nothing is blocked or counted.");
    EXPECT_EQ(coordinator->accountingStatusText(), *coordinator->enforcementWarning());
    EXPECT_TRUE(coordinator->filterEnabled()) << "a stopped extension is not the user's decision";

    auto turnedOff = stopped;
    turnedOff.filterConfigured = false;
    coordinator->setFilterEnforcement(turnedOff);
    EXPECT_EQ(coordinator->enforcementWarning(), "The network filter is turned off: nothing is blocked or counted.");
    EXPECT_FALSE(coordinator->filterEnabled());
    EXPECT_EQ(standard.boolean("halvern.filterEnabled"), false);
    EXPECT_TRUE(helper.lastPublished().empty());

    auto noHelper = running;
    noHelper.helperRunning = false;
    coordinator->setFilterEnforcement(noHelper);
    EXPECT_EQ(coordinator->enforcementWarning(),
              "The traffic service is not running: rule changes are not applied and traffic is not counted.");
    coordinator->setFilterEnforcement(running);
    EXPECT_FALSE(coordinator->enforcementWarning());
}

// The helper's refusal of the app is told before set-up as after it: set-up cannot mend it (a new user whose
// group has not applied yet must log out and in).
TEST_F(CoordinatorTest, TheHelpersRefusalIsToldBeforeSetUpAsAfterIt) {
    const HelperRefusal refusal{HelperRefusal::Reason::groupNotApplied, "halvern", "alice"};
    for (const bool setUp : {false, true}) {
        if (setUp) {
            store("halvern.networkControlSetupStarted", defaults::Value(true));
        }
        auto coordinator = make();
        coordinator->setFilterEnforcement(FilterEnforcement{true, true, true, true, refusal});
        EXPECT_EQ(coordinator->enforcementWarning(), refusal.warning()) << (setUp ? "set up" : "not set up");
    }
}

} // namespace
} // namespace halvern::testing

namespace halvern::testing {
namespace {

// The traffic bridge client itself, with no helper to answer: a publication is sent again every 2 s,
// ten times, before the coordinator shows that it failed and counts the list as unsent. It says why as far as
// the app can tell: a helper that refuses this app (its own look at itself says so) closes connections as a
// missing one does, and the refusal is told with its reason.
TEST_F(CoordinatorTest, APublicationTheHelperNeverTakesFailsAfterItsRetries) {
    store("halvern.filterEnabled", defaults::Value(true));
    const struct {
        std::optional<HelperRefusal> refusal;
        const char* says;
    } cases[] = {
        {std::nullopt, "Правила не применены: служба учёта трафика недоступна. Проверьте помощника Halvern."},
        {HelperRefusal{HelperRefusal::Reason::traced, {}, {}},
         "The traffic service refuses this running Halvern (a debugger or another tracer is attached to it, "
         "or could be): rule changes are not applied and traffic is not shown. Quit Halvern and open it "
         "again without a debugger."},
    };
    for (const auto& test : cases) {
        TrafficBridgeClient client(standard, nullptr);
        const auto made = make({}, TrafficBridgeOperations::of(client));
        auto& coordinator = *made;
        coordinator.setFilterEnforcement(FilterEnforcement{true, true, true, true, test.refusal});
        EXPECT_TRUE(coordinator.hasPublishedBlockedIdentifiers());

        // Without time passing no attempt is repeated, so the outcome is not known yet.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        EXPECT_FALSE(coordinator.rulePublicationError());
        int advances = 0;
        EXPECT_TRUE(processEventsUntil([&] {
            clock.advance(2);
            ++advances;
            return coordinator.rulePublicationError().has_value();
        }));
        EXPECT_GE(advances, 10);
        EXPECT_EQ(*coordinator.rulePublicationError(), L10n::text(test.says));
        EXPECT_FALSE(coordinator.hasPublishedBlockedIdentifiers());
        EXPECT_EQ(coordinator.areDecisionsInForce(), !test.refusal)
            << "the switch and the rows say not applied";
    }
}

} // namespace
} // namespace halvern::testing
