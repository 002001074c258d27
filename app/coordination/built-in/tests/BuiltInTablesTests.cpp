/*
 * Pins the sizes of the generated tables and checks that every cell holds a value the reading code
 * understands, so an edited table fails here rather than silently giving default rows.
 */
#include "BuiltInTables.h"
#include "app/localization/PhraseCatalogue.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace halvern {
namespace {

using namespace halvern::builtin;

// Counts rule-identifier rows whose first cell, the kind, equals kind.
std::size_t countOf(std::string_view kind) {
    std::size_t count = 0;
    for (const auto& row : ruleIdentifierTables) {
        count += row[0] == kind ? 1 : 0;
    }
    return count;
}

TEST(BuiltInTables, HoldTheirRows) {
    // Column 0 is the kind and column 7 the platform; the five expected counts sum to 72.
    EXPECT_EQ(builtInApplications.size(), 72u);
    std::map<std::pair<std::string_view, std::string_view>, int> kinds;
    for (const auto& row : builtInApplications) {
        ++kinds[{row[0], row[7]}];
    }
    EXPECT_EQ(kinds, (std::map<std::pair<std::string_view, std::string_view>, int>{
                         {{"application", "macos"}, 24},
                         {{"service", "macos"}, 14},
                         {{"process", "macos"}, 10},
                         {{"snapshot", "macos"}, 15},
                         {{"service", "linux"}, 9}}));
    EXPECT_EQ(knownProcesses.size(), 13u);
    EXPECT_EQ(observedServicePresentations.size(), 64u);
    EXPECT_EQ(countOf("covered"), 22u);
    EXPECT_EQ(countOf("component"), 5u);
    EXPECT_EQ(countOf("governing"), 19u);
}

// A misspelt cell would silently give a default row; every cell must be one the code reads.
TEST(BuiltInTables, CellsAreOnesTheCodeReads) {
    const std::set<std::string_view> iconKinds{"application", "systemService", "halvernProcess", "noIcon"};
    const std::set<std::string_view> nameSources{"-", "phrase"};
    const auto& phrases = L10n::catalogue();
    for (const auto& row : builtInApplications) {
        EXPECT_TRUE(nameSources.contains(row[3])) << row[2];
        if (row[3] == "phrase") {
            EXPECT_TRUE(phrases.contains(row[2])) << row[2] << " is not in the phrase catalogue";
        }
        // Column 1 is "-" exactly for process rows and the Git row.
        EXPECT_EQ(row[1] == "-", row[0] == "process" || row[2] == "Git") << row[2];
    }
    for (const auto& row : knownProcesses) {
        EXPECT_TRUE(iconKinds.contains(row[4])) << row[0];
    }
    std::set<std::string_view> presented;
    for (const auto& row : observedServicePresentations) {
        EXPECT_TRUE(presented.insert(row[0]).second) << row[0] << " twice";
    }
    const std::set<std::string_view> programKinds{"program", "folder", "unit"};
    for (const auto& row : builtInApplications) {
        EXPECT_TRUE(row[7] == "macos" || row[7] == "linux") << row[2];
    }
    // A unit must end in ".service" and nothing else may; every other kind must be an absolute
    // path.
    for (const auto& [kind, match, row, name, nameSource, symbol, tint, iconPath] : linuxPrograms) {
        EXPECT_TRUE(programKinds.contains(kind)) << match;
        EXPECT_TRUE(nameSources.contains(nameSource)) << match;
        EXPECT_EQ(kind == "unit", match.ends_with(".service")) << match;
        EXPECT_EQ(kind != "unit", match.starts_with('/')) << match;
        // A program is filed under a group the list can show, or is a row of its own with a name.
        if (row == "-") {
            EXPECT_NE(name, "-") << match;
        } else {
            // A group without a presentation is accepted only as a "path./" row.
            EXPECT_TRUE(presented.contains(row) || row.starts_with("path./")) << row << " has no presentation";
            for (const auto& presentation : observedServicePresentations) {
                // Each name presented for the group must be a phrase, apart from the one name
                // exempted here.
                if (presentation[0] == row && presentation[1] != "NetworkManager") {
                    EXPECT_TRUE(phrases.contains(presentation[1])) << presentation[1] << " is not a phrase";
                }
            }
        }
    }
    std::set<std::string_view> componentSets;
    for (const auto& row : ruleIdentifierTables) {
        if (row[0] == "component") {
            componentSets.insert(row[1]);
        }
    }
    // A governing "@set" cell must name a component set defined above; otherwise isComponent finds
    // no set and the row matches nothing.
    for (const auto& row : ruleIdentifierTables) {
        if (row[0] == "governing" && row[2].starts_with('@')) {
            EXPECT_TRUE(componentSets.contains(row[2].substr(1))) << row[2];
        }
    }
}

} // namespace
} // namespace halvern
