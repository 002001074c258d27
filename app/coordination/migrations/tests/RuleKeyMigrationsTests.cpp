/*
 * Checks the rule-key migrations against real settings stores, each backed by a file in a
 * temporary folder. The fixture writes rules through ruleKey, reads back only the keys under
 * ruleKeyPrefix, and runs the whole chain as one launch. The tests cover the flags that an empty
 * store receives, a table of single-launch outcomes, one-time steps that stay done after the user
 * changes a rule, every-launch folds that give the same store again, and snapshot keys found under
 * either wording of a name.
 */
#include "app/coordination/built-in/RuleKeys.h"
#include "app/coordination/migrations/RuleKeyMigrations.h"
#include "app/platform/settings/Settings.h"
#include "tests/support/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace halvern {
namespace {

using namespace halvern::testing;

// Stored rule keys by identifier (the "halvern.rule." prefix left out).
using Rules = std::map<std::string, defaults::Value>;

// Must match the flag key that migrateServiceGrouping builds for each member.
constexpr std::string_view flagPrefix = "halvern.serviceGrouping.v1.";

class RuleKeyMigrations : public ::testing::Test {
protected:
    void store(const Rules& rules) {
        for (const auto& [identifier, value] : rules) {
            standard.set(ruleKey(identifier), value);
        }
    }

    // Flag keys do not start with the rule prefix, so they never show up here; that is why an
    // empty store can end with no rules while still holding flags.
    Rules rules() const {
        Rules found;
        for (const auto& [key, value] : standard.dictionaryRepresentation()) {
            if (key.starts_with(ruleKeyPrefix)) {
                found.emplace(key.substr(ruleKeyPrefix.size()), value);
            }
        }
        return found;
    }

    void launch() { runRuleKeyMigrations(standard, baseline); }

    TemporaryFolder folder;
    // Declared after folder, so the temporary folder exists before the store opens its file inside
    // it.
    app::Settings standard{std::make_shared<defaults::Defaults>(folder.path() / "standard.sqlite", false)};
    // Left empty unless a test fills it, so the snapshot migration finds no rows.
    std::vector<MonitoredApplication> baseline;
};

TEST_F(RuleKeyMigrations, EmptyDefaultsGetOnlyTheFlags) {
    launch();
    EXPECT_TRUE(rules().empty());
    int groupingFlags = 0;
    for (const auto& [key, value] : standard.dictionaryRepresentation()) {
        if (key.starts_with(flagPrefix)) {
            ++groupingFlags;
            EXPECT_EQ(value, defaults::Value(true)) << key;
        }
    }
    // One flag per distinct member across the table of later grouped members and the shared
    // catalogue; adding or removing a pair changes this count.
    EXPECT_EQ(groupingFlags, 51);
    // The one-time steps set their flags even when nothing was stored for them.
    for (const auto* flag : {"halvern.systemTrafficRuleSplit.v1", "halvern.wifiServiceGrouping.v1",
                             "halvern.iCloudTransportRuleSplit.v1"}) {
        EXPECT_EQ(standard.boolean(flag), true) << flag;
    }
}

// One launch over the stored rules before it: the rules after it. Sources are never removed.
TEST_F(RuleKeyMigrations, OneLaunchCarriesRulesOver) {
    using Value = defaults::Value;
    const Value no(false);
    const Value yes(true);
    struct Case {
        const char* name;
        Rules before;
        Rules after;
    };
    // Each case is traced through one launch. For "a blocked component wins", Photos true and
    // cloudphotod false fold to false and overwrite the allow. In "a text is no decision",
    // helpviewer is never written. The paired-member case relies on the shared catalogue pairing
    // appstored with the App Store target, since no fold in the migrations file lists it.
    const Case cases[] = {
        {"component blocks its application", {{"com.apple.photolibraryd", no}},
         {{"com.apple.photolibraryd", no}, {"com.apple.Photos", no}}},
        {"allowed component and application stay allowed",
         {{"com.apple.Photos", yes}, {"com.apple.photoanalysisd", yes}},
         {{"com.apple.Photos", yes}, {"com.apple.photoanalysisd", yes}}},
        {"a target alone is left as it is", {{"com.apple.Spotlight", no}}, {{"com.apple.Spotlight", no}}},
        {"a blocked component wins over an allowed application",
         {{"com.apple.Photos", yes}, {"com.apple.cloudphotod", no}},
         {{"com.apple.Photos", no}, {"com.apple.cloudphotod", no}}},
        {"a text is no decision", {{"com.apple.helpd", Value("false")}}, {{"com.apple.helpd", Value("false")}}},
        {"codex", {{"codex", no}}, {{"codex", no}, {"com.openai.codex", no}}},
        {"daemons regroup under their service",
         {{"com.apple.ssh-keyscan", no}, {"com.apple.WalletSettingsExtension", no}},
         {{"com.apple.ssh-keyscan", no},
          {"com.tovesmark.halvern.system.remote-access-ssh", no},
          {"com.apple.WalletSettingsExtension", no},
          {"com.halvern.service.wallet", no}}},
        {"cloud transport joins iCloud", {{"com.tovesmark.halvern.system.cloud-sync", no}, {"com.apple.cloudd", yes}},
         {{"com.tovesmark.halvern.system.cloud-sync", no}, {"com.apple.cloudd", no}}},
        {"Wi-Fi velocity joins Wi-Fi", {{"com.apple.wifivelocityd", no}},
         {{"com.apple.wifivelocityd", no}, {"com.apple.wifi.WiFiAgent", no}}},
        {"unowned system traffic splits in two",
         {{"com.tovesmark.halvern.system-unattributed", no}, {"com.tovesmark.halvern.system.services", yes}},
         {{"com.tovesmark.halvern.system-unattributed", no},
          {"com.tovesmark.halvern.system.services", no},
          {"com.tovesmark.halvern.system.unidentified", no}}},
        {"a paired member joins its group", {{"com.apple.appstored", no}},
         {{"com.apple.appstored", no}, {"com.apple.AppStore", no}}},
        {"a later grouped member joins its group", {{"com.apple.rapportd", no}},
         {{"com.apple.rapportd", no}, {"com.tovesmark.halvern.system.network-shares-continuity", no}}},
        {"weather components", {{"com.apple.weather.widget", no}, {"com.apple.weather", yes}},
         {{"com.apple.weather.widget", no}, {"com.apple.weather", no}}},
    };
    for (const auto& test : cases) {
        // Each case gets its own store, so the flags set by one case cannot stop the folds of the
        // next.
        TemporaryFolder scratch;
        app::Settings fresh(std::make_shared<defaults::Defaults>(scratch.path() / "standard.sqlite", false));
        for (const auto& [identifier, value] : test.before) {
            fresh.set(ruleKey(identifier), value);
        }
        runRuleKeyMigrations(fresh, {});
        Rules after;
        for (const auto& [key, value] : fresh.dictionaryRepresentation()) {
            if (key.starts_with(ruleKeyPrefix)) {
                after.emplace(key.substr(ruleKeyPrefix.size()), value);
            }
        }
        EXPECT_EQ(after, test.after) << test.name;
    }
}

TEST_F(RuleKeyMigrations, OneTimeMigrationsDoNotRepeat) {
    // After this launch the split has written false to both traffic groups, and the pair fold has
    // written true to the App Store target.
    store({{"com.tovesmark.halvern.system-unattributed", false}, {"com.apple.appstored", true}});
    launch();
    // Changed after the first launch: the split and the pair fold are done for good.
    store({{"com.tovesmark.halvern.system.services", true}, {"com.apple.appstored", false},
           {"com.apple.wifivelocityd", false}});
    // The second launch leaves services allowed and the App Store target allowed, because their
    // flags are set. The Wi-Fi key stays absent because the Wi-Fi flag was set on the first
    // launch, before any velocity rule existed.
    launch();
    const auto after = rules();
    EXPECT_EQ(after.at("com.tovesmark.halvern.system.services"), defaults::Value(true));
    EXPECT_EQ(after.at("com.tovesmark.halvern.system.unidentified"), defaults::Value(false));
    EXPECT_EQ(after.at("com.apple.AppStore"), defaults::Value(true));
    EXPECT_EQ(after.count("com.apple.wifi.WiFiAgent"), 0u);

    // A member whose flag is set before any rule is folded is not folded later.
    TemporaryFolder scratch;
    app::Settings other(std::make_shared<defaults::Defaults>(scratch.path() / "standard.sqlite", false));
    other.set(std::string(flagPrefix) + "com.apple.rapportd", defaults::Value(true));
    other.set(ruleKey("com.apple.rapportd"), defaults::Value(false));
    runRuleKeyMigrations(other, {});
    // The group key was never written, because the member's flag was already set.
    EXPECT_EQ(other.object(ruleKey("com.tovesmark.halvern.system.network-shares-continuity")), std::nullopt);
}

TEST_F(RuleKeyMigrations, EveryLaunchFoldsGiveTheSameResultAgain) {
    // This folds false into Photos, true into cloudd and false into helpviewer.
    store({{"com.apple.cloudphotod", false}, {"com.apple.iCloudHelper", true}, {"com.apple.helpd", false}});
    launch();
    const auto once = standard.dictionaryRepresentation();
    launch();
    // The whole store is compared, flags included, so a second launch must add and change nothing.
    EXPECT_EQ(standard.dictionaryRepresentation(), once);
    // An allow of Photos is folded back to a block while the old component key holds one.
    store({{"com.apple.Photos", true}});
    // The block still stored under cloudphotod is ANDed in again and turns the new allow back into
    // a block.
    launch();
    EXPECT_EQ(rules().at("com.apple.Photos"), defaults::Value(false));
}

TEST_F(RuleKeyMigrations, SnapshotRulesCarryOverUnchangedOnlyWhenTheRowHasNone) {
    MonitoredApplication ssh;
    ssh.id = "com.halvern.service.remote-access-ssh";
    ssh.name = "Remote Access (SSH)";
    MonitoredApplication music;
    music.id = "com.apple.Music";
    music.name = "Music/Audio";
    baseline = {ssh, music};
    // Parentheses survive in the slug, and the text value "no" is copied unchanged; for Music the
    // row's own true already exists, so the snapshot false is ignored.
    store({{"com.halvern.snapshot.app.remote-access-(ssh)", defaults::Value("no")},
           {"com.halvern.snapshot.app.music-audio", false},
           {"com.apple.Music", true}});
    launch();
    const auto after = rules();
    EXPECT_EQ(after.at("com.halvern.service.remote-access-ssh"), defaults::Value("no"));
    EXPECT_EQ(after.at("com.apple.Music"), defaults::Value(true));
}

// The row's name follows the interface language; the outcome does not.
TEST_F(RuleKeyMigrations, SnapshotRulesAreFoundUnderEitherWording) {
    MonitoredApplication notes;
    notes.id = "com.apple.Notes";
    notes.name = "Заметки";
    MonitoredApplication phone;
    phone.id = "com.apple.mobilephone";
    phone.name = "Phone";
    baseline = {notes, phone};
    // Notes is named in Russian but found under its English slug, and Phone the other way round;
    // this relies on both names having catalogue entries and on lowercasing reaching the Cyrillic
    // wording.
    store({{"com.halvern.snapshot.app.notes", false}, {"com.halvern.snapshot.app.телефон", false}});
    launch();
    const auto after = rules();
    EXPECT_EQ(after.at("com.apple.Notes"), defaults::Value(false));
    EXPECT_EQ(after.at("com.apple.mobilephone"), defaults::Value(false));
}

} // namespace
} // namespace halvern
