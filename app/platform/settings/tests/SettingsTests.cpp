#include "app/platform/settings/Settings.h"
#include "app/platform/test-support/QtTestSupport.h"
#include "tests/support/TemporaryRoot.h"

#include <QSignalSpy>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace halvern::app {
namespace {

TEST(SettingsTest, AWriteIsHeardByTheReadersOfItsKeyOnlyAndOnlyWhenTheValueChanged) {
    testing::TemporaryRoot root;
    Settings settings(defaults::Defaults::standard());
    QSignalSpy language(settings.change("halvern.interfaceLanguage"), &SettingChange::changed);
    QSignalSpy other(settings.change("halvern.hideTrafficFigures"), &SettingChange::changed);
    EXPECT_EQ(settings.change("halvern.interfaceLanguage"), settings.change("halvern.interfaceLanguage"));

    settings.set("halvern.interfaceLanguage", "ru");
    EXPECT_EQ(language.count(), 1);
    EXPECT_EQ(settings.string("halvern.interfaceLanguage"), "ru");
    // The same value again changes nothing, so nobody is told.
    settings.set("halvern.interfaceLanguage", "ru");
    EXPECT_EQ(language.count(), 1);
    // Another type under the key is another value.
    settings.set("halvern.interfaceLanguage", true);
    EXPECT_EQ(language.count(), 2);
    EXPECT_EQ(settings.string("halvern.interfaceLanguage"), std::nullopt);
    settings.remove("halvern.interfaceLanguage");
    EXPECT_EQ(language.count(), 3);
    settings.remove("halvern.interfaceLanguage");
    EXPECT_EQ(language.count(), 3);
    // A key nobody follows is written all the same.
    settings.set("halvern.unfollowed", 5);
    EXPECT_EQ(settings.integer("halvern.unfollowed"), 5);
    EXPECT_EQ(other.count(), 0);

    // The writes reach the store, in their order.
    ASSERT_TRUE(settings.flush());
    EXPECT_EQ(defaults::Defaults::standard()->integer("halvern.unfollowed"), 5);
    EXPECT_FALSE(defaults::Defaults::standard()->object("halvern.interfaceLanguage"));
}

TEST(SettingsTest, ValuesAreReadOnceAndAnotherWriterOfTheStoreIsNotSeen) {
    testing::TemporaryRoot root;
    auto store = defaults::Defaults::standard();
    ASSERT_TRUE(store->set(false, "halvern.rule.com.example.a"));
    Settings settings(store);
    EXPECT_EQ(settings.boolean("halvern.rule.com.example.a"), false);
    EXPECT_TRUE(settings.dictionaryRepresentation().contains("halvern.rule.com.example.a"));

    ASSERT_TRUE(store->set(true, "halvern.rule.com.example.a"));
    EXPECT_EQ(settings.boolean("halvern.rule.com.example.a"), false);
}

// A write the store refuses (another process holds the database's lock past the store's patience) is
// announced, and the key reads what the store holds again.
TEST(SettingsTest, ARefusedWriteIsAnnouncedAndTheKeyReadsWhatIsStored) {
    testing::TemporaryRoot root;
    auto store = defaults::Defaults::standard();
    ASSERT_TRUE(store->set(false, "halvern.rule.com.example.a"));
    store->setBusyTimeout(20);
    Settings settings(store);
    QSignalSpy failed(&settings, &Settings::writeFailed);
    QSignalSpy changed(settings.change("halvern.rule.com.example.a"), &SettingChange::changed);

    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(store->databaseFile().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    settings.set("halvern.rule.com.example.a", true);
    EXPECT_EQ(settings.boolean("halvern.rule.com.example.a"), true);
    ASSERT_TRUE(settings.flush());
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);

    ASSERT_TRUE(testing::processEventsUntil([&] { return failed.count() == 1; }));
    EXPECT_EQ(failed.at(0).at(0).value<std::string>(), "halvern.rule.com.example.a");
    EXPECT_EQ(settings.boolean("halvern.rule.com.example.a"), false);
    EXPECT_EQ(changed.count(), 2);

    // A refused write that a later write of the key overtook changes nothing: the later one is stored.
    sqlite3_open(store->databaseFile().c_str(), &holder);
    sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    settings.set("halvern.rule.com.example.a", true);
    ASSERT_TRUE(settings.flush());
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    settings.set("halvern.rule.com.example.b", true);
    settings.set("halvern.rule.com.example.a", true);
    ASSERT_TRUE(settings.flush());
    testing::processEventsUntil([] { return false; }, 0.2);
    EXPECT_EQ(failed.count(), 1);
    EXPECT_EQ(settings.boolean("halvern.rule.com.example.a"), true);
    EXPECT_EQ(store->boolean("halvern.rule.com.example.a"), true);
}

} // namespace
} // namespace halvern::app
