/*
 * Checks parseDesktopEntry and execArguments on literal texts, each expectation pinning one
 * parsing rule.
 */
#include "app/platform/desktop-entries/DesktopEntry.h"

#include <gtest/gtest.h>

namespace halvern::app {
namespace {

using Arguments = std::vector<std::string>;

TEST(DesktopEntry, ReadsTheDesktopEntryGroupOnly) {
    // The later [Desktop Action new] group also sets Name and Exec, but only the [Desktop Entry]
    // values are expected, with \s turned into a space.
    const auto entry = parseDesktopEntry("# comment\n[Desktop Entry]\nType=Application\nName=Text\\sEditor\n"
                                         "Name[ru_RU]=Редактор\nIcon=editor\nExec=editor %F\nNoDisplay=true\n"
                                         "[Desktop Action new]\nName=New\nExec=editor --new\n");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, "Application");
    EXPECT_EQ(entry->name, "Text Editor");
    // There is no Name[ru], so "ru" falls back to Name[ru_RU]; for "en" no localized key matches
    // and plain Name is returned.
    EXPECT_EQ(entry->nameFor("ru"), "Редактор");
    EXPECT_EQ(entry->nameFor("en"), "Text Editor");
    EXPECT_EQ(entry->exec, "editor %F");
    EXPECT_TRUE(entry->noDisplay);
    EXPECT_FALSE(entry->hidden);

    EXPECT_FALSE(parseDesktopEntry("[Other Group]\nName=x\n"));
    // An exact Name[ru] wins over Name[ru_UA], though both match the language.
    EXPECT_EQ(parseDesktopEntry("[Desktop Entry]\nName=A\nName[ru]=Б\nName[ru_UA]=В\n")->nameFor("ru"), "Б");
}

TEST(DesktopEntry, SplitsExecAsTheSpecificationQuotes) {
    struct Case {
        std::string exec;
        std::optional<Arguments> arguments;
    };
    // Field codes are dropped whole and %% becomes one %. Quotes and backslash escapes inside
    // quotes are undone, and runs of spaces and tabs separate arguments. An unclosed quote gives
    // nothing, and an empty Exec gives no arguments.
    const std::vector<Case> cases{
        {"firefox %u", Arguments{"firefox"}},
        {"/usr/bin/app --flag %F %i %c", Arguments{"/usr/bin/app", "--flag"}},
        {"\"/opt/My App/run\" --name \"a \\\"b\\\"\"", Arguments{"/opt/My App/run", "--name", "a \"b\""}},
        {"app --percent=100%%", Arguments{"app", "--percent=100%"}},
        {"env A=1 B=2 app", Arguments{"env", "A=1", "B=2", "app"}},
        {"  spaced\t app  ", Arguments{"spaced", "app"}},
        {"\"unterminated", std::nullopt},
        {"", Arguments{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(execArguments(c.exec), c.arguments) << c.exec;
    }
}

} // namespace
} // namespace halvern::app
