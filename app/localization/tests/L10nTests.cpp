#include "app/localization/L10n.h"
#include "app/localization/tests/LanguageFixture.h"
#include "platform/defaults/Defaults.h"
#include "tests/support/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace halvern::L10n {
namespace {

using testing::ScopedLanguage;

constexpr auto english = HalvernLanguage::english;
constexpr auto russian = HalvernLanguage::russian;

TEST(L10nTest, ThePhraseIsFoundUnderTheWordingsThatAreItsKeysAndShownInTheCurrentLanguage) {
    struct Case {
        HalvernLanguage language;
        const char* phrase;
        const char* shown;
    };
    const Case cases[] = {
        {russian, "Language", "Язык"},
        {english, "Язык", "Language"},
        {english, "Language", "Language"},
        {russian, "Язык", "Язык"},
        // A third key of one phrase.
        {english, "Справка", "Help"},
        {russian, "Справка", "Помощь"},
        // A wording two phrases share is the key of one of them; the others are found by their
        // other wording only.
        {english, "Повторить", "Redo"},
        {russian, "Run again", "Повторить"},
        {russian, "Try Again", "Повторить"},
        {english, "Try Again", "Try Again"},
        {russian, "Unidentified source", "Неопознанный источник"},
        {english, "Источник не определён", "Unidentified source"},
        {russian, "Источник не определён", "Источник не определён"},
        // A phrase with placeholders has one key: its call site builds exactly that wording.
        {english, "Owner PID: {0}", "Owner PID: {0}"},
        {russian, "Owner PID: {0}", "Owner PID: {0}"},
        {english, "PID владельца: {0}", "Owner PID: {0}"},
        {russian, "Speed Test · ↓ {0} · ↑ {1}", "Тест скорости · ↓ {0} · ↑ {1}"},
        // Not in the catalogue: shown as written, in whatever language.
        {russian, "Not a phrase of the catalogue", "Not a phrase of the catalogue"},
        {english, "Фраза не из каталога", "Фраза не из каталога"},
        {russian, "", ""},
        // Blanks and typographic characters belong to the text, exactly.
        {russian, "Flow owner: ", "Владелец потока: "},
        {russian, "Flow owner:", "Flow owner:"},
        {russian, "flow owner: ", "flow owner: "},
        {russian, "Add Application…", "Добавить приложение…"},
        {russian, "Add Application...", "Add Application..."},
        {english, "Что нового", "What’s New"},
        {english, "Halvern · Профили и автоматизация", "Halvern · Profiles and Automation"},
        {russian, "Used: ••••", "Учтено: ••••"},
        {russian, "Avg · —", "Среднее · —"},
        {english,
         "Автоматика работает, пока Halvern запущен. Выключение фильтра вручную приостанавливает автоматику "
         "до нажатия «Возобновить». Лимит проверяется примерно каждые 5 секунд: некоторое превышение возможно.",
         "Automation runs while Halvern is open. Turning the filter off manually pauses automation until you "
         "click Resume. Limits are checked about every 5 seconds, so some overshoot is possible."},
    };
    for (const auto& [language, phrase, shown] : cases) {
        ScopedLanguage scoped(language);
        EXPECT_EQ(lookup(phrase), shown) << phrase << " in " << toText(language);
    }
}

TEST(L10nTest, PlaceholdersAreFilledLeftToRightWithTheArgumentTheirNumberNames) {
    struct Case {
        const char* text;
        std::vector<std::string> arguments;
        const char* filled;
    };
    const Case cases[] = {
        // Without arguments every placeholder stays as written.
        {"{0}: {1}", {}, "{0}: {1}"},
        // A placeholder without its argument stays as written.
        {"Speed Test · ↓ {0} · ↑ {1}", {"5 MB"}, "Speed Test · ↓ 5 MB · ↑ {1}"},
        {"{2}", {"a", "b"}, "{2}"},
        // Repeated and in any order.
        {"{1} {0} {1}", {"a", "b"}, "b a b"},
        {"{0}{0}{0}", {"ab"}, "ababab"},
        // Leading zeros name the same index.
        {"{01}", {"a", "b"}, "b"},
        {"{000}", {"a"}, "a"},
        // Numbers at and beyond the signed 64-bit range.
        {"{9223372036854775807}", {"a"}, "{9223372036854775807}"},
        {"{9223372036854775808}", {"a"}, "{9223372036854775808}"},
        {"{00000000000000000000000000000001}", {"a", "b"}, "b"},
        {"{123456789012345678901234567890}", {"a"}, "{123456789012345678901234567890}"},
        // Only braces around ASCII digits are placeholders.
        {"{} {a} { 0} {0 } {-0} {+0} {0x1} {٠}", {"x"}, "{} {a} { 0} {0 } {-0} {+0} {0x1} {٠}"},
        {"{0", {"x"}, "{0"},
        {"0}", {"x"}, "0}"},
        // Doubled braces keep the outer pair; a brace that opens no placeholder is text.
        {"{{0}}", {"x"}, "{x}"},
        {"{1{0}}", {"x"}, "{1x}"},
        {"}{0}{", {"x"}, "}x{"},
        // Arguments are inserted as they are and never filled again.
        {"{0} and {1}", {"{1}", "b"}, "{1} and b"},
        {"{0}", {"{0}"}, "{0}"},
        {"{0}", {""}, ""},
        {"", {"x"}, ""},
        {"no placeholders", {"x"}, "no placeholders"},
        {"Системный учёт недоступен: {0}", {"нет ответа"}, "Системный учёт недоступен: нет ответа"},
    };
    for (const auto& [text, arguments, filled] : cases) {
        EXPECT_EQ(format(text, arguments), filled) << text;
    }
}

TEST(L10nTest, APhraseWithValuesIsLookedUpByItsKeyOfNumberedPlaceholders) {
    ScopedLanguage scoped(english);
    Phrase unavailable;
    unavailable.appendLiteral("Системный учёт недоступен: ").appendLocalizedArgument("helper {0} gone");
    EXPECT_EQ(unavailable.key(), "Системный учёт недоступен: {0}");
    EXPECT_EQ(unavailable.text(), "System accounting unavailable: helper {0} gone");

    Phrase pair;
    pair.appendLocalizedArgument(std::int64_t{-42}).appendLiteral(", ").appendLocalizedArgument(
        std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(pair.key(), "{0}, {1}");
    EXPECT_EQ(pair.arguments(), (std::vector<std::string>{"-42", "4294967295"}));
    EXPECT_EQ(pair.text(), "-42, 4294967295");

    Phrase extremes;
    extremes.appendLocalizedArgument(std::numeric_limits<std::int64_t>::min())
        .appendLocalizedArgument(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(extremes.text(), "-922337203685477580818446744073709551615");

    // A phrase whose key the catalogue does not hold is shown as built.
    Phrase unknown;
    unknown.appendLiteral("Unknown ").appendLocalizedArgument(7);
    EXPECT_EQ(unknown.text(), "Unknown 7");
    EXPECT_EQ(text("Details: {0}", {"x"}), "Details: x");
    EXPECT_EQ(text("Подробности: {0}", {"x"}), "Details: x");
}

TEST(L10nTest, OnlyTheStoredTextRuMakesTheInterfaceRussian) {
    EXPECT_EQ(State::storedLanguage(std::nullopt), english); // nothing stored, or not a text
    const std::pair<std::string, HalvernLanguage> cases[] = {
        {"ru", russian},    {"en", english},  {"RU", english}, {"Ru", english},
        {"ru_RU", english}, {"ru-RU", english}, {" ru", english}, {"", english},
    };
    for (const auto& [stored, language] : cases) {
        EXPECT_EQ(State::storedLanguage(stored), language) << stored;
    }
}

TEST(L10nTest, TheLanguageHasTwoTextsExactly) {
    EXPECT_EQ(toText(english), "en");
    EXPECT_EQ(toText(russian), "ru");
    EXPECT_EQ(halvernLanguageFromText("en"), english);
    EXPECT_EQ(halvernLanguageFromText("ru"), russian);
    for (const char* other : {"", "EN", "Ru", "ru_RU", "english", "ru "}) {
        EXPECT_EQ(halvernLanguageFromText(other), std::nullopt) << other;
    }
}

} // namespace
} // namespace halvern::L10n
