/*
 * Checks the order HalvernLanguageSettings keeps on a change: it updates the L10n::State and the
 * stored text first and only then emits languageChanged. Setting the language it already has
 * writes and emits nothing. A choice that has been flushed is read back by a new Settings object
 * and pushed into a fresh state.
 */
#include "app/localization/HalvernLanguageSettings.h"
#include "app/platform/settings/Settings.h"
#include "tests/support/TemporaryRoot.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace halvern {
namespace {

constexpr auto english = HalvernLanguage::english;
constexpr auto russian = HalvernLanguage::russian;

TEST(HalvernLanguageSettingsTest, AChangeReachesTheStateAndTheDefaultsBeforeObserversHearOfIt) {
    testing::TemporaryRoot root;
    L10n::State state(english);
    app::Settings settings(defaults::Defaults::standard());
    HalvernLanguageSettings languageSettings(state, settings);
    EXPECT_EQ(languageSettings.language(), english);

    std::vector<std::pair<HalvernLanguage, std::optional<std::string>>> heard;
    QObject::connect(&languageSettings, &HalvernLanguageSettings::languageChanged, [&](HalvernLanguage language) {
        EXPECT_EQ(languageSettings.language(), language);
        // Records what the state and the stored text hold while the signal is being handled, so
        // the later comparison shows both were updated before observers ran.
        heard.emplace_back(state.language(), settings.string(L10n::interfaceLanguageKey));
    });
    QSignalSpy stored(settings.change(L10n::interfaceLanguageKey), &app::SettingChange::changed);

    // The language it already has: nothing is written or announced.
    languageSettings.setLanguage(english);
    EXPECT_TRUE(heard.empty());
    // Not even a default is written: the key stays absent while the language is unchanged.
    EXPECT_EQ(settings.object(L10n::interfaceLanguageKey), std::nullopt);

    languageSettings.setLanguage(russian);
    languageSettings.setLanguage(russian);
    languageSettings.setLanguage(english);
    using Heard = std::pair<HalvernLanguage, std::optional<std::string>>;
    EXPECT_EQ(heard, (std::vector<Heard>{{russian, "ru"}, {english, "en"}}));
    // Two writes for three calls, because the repeated russian is dropped.
    EXPECT_EQ(stored.count(), 2);
    EXPECT_EQ(state.language(), english);

    // The next launch starts in the stored language, which the lookup's state takes.
    languageSettings.setLanguage(russian);
    ASSERT_TRUE(settings.flush());
    app::Settings reread(defaults::Defaults::standard());
    L10n::State relaunchedState(english);
    HalvernLanguageSettings relaunched(relaunchedState, reread);
    EXPECT_EQ(relaunched.language(), russian);
    EXPECT_EQ(relaunchedState.language(), russian);
}

} // namespace
} // namespace halvern
