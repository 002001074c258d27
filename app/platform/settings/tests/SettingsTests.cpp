#include "app/platform/settings/Settings.h"
#include "tests/support/TemporaryRoot.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace halvern::app {
namespace {

TEST(SettingsTest, AWriteIsHeardByTheReadersOfItsKeyOnlyAndOnlyWhenTheValueChanged) {
    testing::TemporaryRoot root;
    Settings settings(defaults::Defaults::standard());
    QSignalSpy language(settings.change("halvern.interfaceLanguage"), &SettingChange::changed);
    QSignalSpy other(settings.change("halvern.hideTrafficFigures"), &SettingChange::changed);
    EXPECT_EQ(settings.change("halvern.interfaceLanguage"), settings.change("halvern.interfaceLanguage"));

    ASSERT_TRUE(settings.set("halvern.interfaceLanguage", "ru"));
    EXPECT_EQ(language.count(), 1);
    EXPECT_EQ(settings.string("halvern.interfaceLanguage"), "ru");
    // The same value again changes nothing, so nobody is told.
    ASSERT_TRUE(settings.set("halvern.interfaceLanguage", "ru"));
    EXPECT_EQ(language.count(), 1);
    // Another type under the key is another value.
    ASSERT_TRUE(settings.set("halvern.interfaceLanguage", true));
    EXPECT_EQ(language.count(), 2);
    ASSERT_TRUE(settings.remove("halvern.interfaceLanguage"));
    EXPECT_EQ(language.count(), 3);
    ASSERT_TRUE(settings.remove("halvern.interfaceLanguage"));
    EXPECT_EQ(language.count(), 3);
    // A key nobody follows is written all the same.
    ASSERT_TRUE(settings.set("halvern.unfollowed", 5));
    EXPECT_EQ(settings.integer("halvern.unfollowed"), 5);
    EXPECT_EQ(other.count(), 0);

    // The values are the standard defaults: another reader of them sees the writes.
    EXPECT_EQ(defaults::Defaults::standard()->integer("halvern.unfollowed"), 5);
}

} // namespace
} // namespace halvern::app
