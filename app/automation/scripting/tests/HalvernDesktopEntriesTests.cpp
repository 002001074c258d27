// The desktop entries Halvern installs, the menu's (whose actions stand for the app's shortcuts) and the
// autostart one: every text a desktop shows of them has its Russian, and every action runs a subcommand that
// halvern-ctl knows.
#include "app/platform/desktop-entries/KeyFile.h"
#include "tests/support/LineProcess.h"
#include "tests/support/Signing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace halvern {
namespace {

namespace fs = std::filesystem;

using Groups = std::map<std::string, std::map<std::string, std::string>>;

// Reads the generated entry from the build folder rather than a source template.
fs::path menuEntry() {
    return testing::buildFolder() / "app/automation/scripting/com.tovesmark.halvern.desktop";
}

fs::path autostartEntry() {
    return testing::buildFolder() / "packaging/autostart/com.tovesmark.halvern.desktop";
}

Groups groupsOf(const fs::path& file) {
    std::ifstream in(file);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Groups groups;
    app::readKeyFile(text, [&](std::string_view group, std::string_view key, std::string_view value) {
        // "[Desktop Entry]" as "Desktop Entry".
        group.remove_prefix(std::min<std::size_t>(group.size(), 1));
        // The min keeps an empty group name empty instead of removing past its bounds; a later
        // duplicate key replaces the earlier value below.
        group.remove_suffix(std::min<std::size_t>(group.size(), 1));
        groups[std::string(group)][std::string(key)] = std::string(value);
        return true;
    });
    return groups;
}

TEST(HalvernDesktopEntries, EveryTextADesktopShowsHasItsRussian) {
    for (const auto& file : {menuEntry(), autostartEntry()}) {
        const auto groups = groupsOf(file);
        ASSERT_TRUE(groups.contains("Desktop Entry")) << file;
        for (const auto& [group, keys] : groups) {
            // Only keys the group has are checked, and each needs a non-empty localized twin:
            // "Comment" requires "Comment[ru]".
            for (const std::string key : {"Name", "GenericName", "Comment", "Keywords"}) {
                if (!keys.contains(key)) {
                    continue;
                }
                const auto russian = keys.find(key + "[ru]");
                EXPECT_TRUE(russian != keys.end() && !russian->second.empty())
                    << file.filename() << " [" << group << "] " << key;
            }
        }
    }
}

TEST(HalvernDesktopEntries, EachActionIsNamedAndRunsASubcommandOfHalvernCtl) {
    // The subcommands as halvern-ctl's help lists them, one a line.
    testing::LineProcess help(testing::buildFolder() / "app/automation/scripting/halvern-ctl", {"--help"});
    std::string listed;
    while (const auto line = help.nextLine()) {
        // Each line keeps its newline, so a subcommand can be matched at the start of a line
        // below.
        listed += *line + "\n";
    }
    // Help must exit with 0, or the listed text is not trusted.
    ASSERT_EQ(help.finish(), 0);

    const auto groups = groupsOf(menuEntry());
    // at() throws if the main group or its Actions key is missing. Splitting "A;B;" yields only
    // "A" and "B": the trailing ';' adds no empty action.
    std::istringstream actions(groups.at("Desktop Entry").at("Actions"));
    int count = 0;
    for (std::string action; std::getline(actions, action, ';');) {
        ++count;
        const auto group = groups.find("Desktop Action " + action);
        ASSERT_NE(group, groups.end()) << action;
        const auto& keys = group->second;
        EXPECT_TRUE(keys.contains("Name") && !keys.at("Name").empty()) << action;
        ASSERT_TRUE(keys.contains("Exec")) << action;
        std::istringstream exec(keys.at("Exec"));
        std::string program;
        std::string subcommand;
        // Only the first two whitespace-separated words are read: "halvern-ctl
        // resume-automation-intent --x" gives the program and "resume-automation-intent".
        exec >> program >> subcommand;
        // Only the file name is compared, so any install folder passes.
        EXPECT_EQ(fs::path(program).filename(), "halvern-ctl") << action;
        // The subcommand must open a help line after two spaces and be followed by a space;
        // because the leading newline is required, the help's first line can never match.
        EXPECT_NE(listed.find("\n  " + subcommand + " "), std::string::npos) << action << ": " << subcommand;
    }
    // An empty Actions value runs no iterations, so this catches it.
    EXPECT_GT(count, 0);
}

} // namespace
} // namespace halvern
