#include "BuiltInTables.h"
#include "app/localization/PhraseCatalogue.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace halvern {
namespace {

using namespace halvern::builtin;

std::size_t countOf(std::string_view kind) {
    std::size_t count = 0;
    for (const auto& row : ruleIdentifierTables) {
        count += row[0] == kind ? 1 : 0;
    }
    return count;
}

TEST(BuiltInTables, HoldTheirRows) {
    EXPECT_EQ(builtInApplications.size(), 63u);
    std::map<std::string_view, int> kinds;
    for (const auto& row : builtInApplications) {
        ++kinds[row[0]];
    }
    EXPECT_EQ(kinds, (std::map<std::string_view, int>{{"application", 24}, {"service", 14}, {"process", 10},
                                                      {"snapshot", 15}}));
    EXPECT_EQ(knownProcesses.size(), 13u);
    EXPECT_EQ(observedServicePresentations.size(), 59u);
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
        EXPECT_EQ(row[1] == "-", row[0] == "process" || row[2] == "Git") << row[2];
    }
    for (const auto& row : knownProcesses) {
        EXPECT_TRUE(iconKinds.contains(row[4])) << row[0];
    }
    std::set<std::string_view> presented;
    for (const auto& row : observedServicePresentations) {
        EXPECT_TRUE(presented.insert(row[0]).second) << row[0] << " twice";
    }
    std::set<std::string_view> componentSets;
    for (const auto& row : ruleIdentifierTables) {
        if (row[0] == "component") {
            componentSets.insert(row[1]);
        }
    }
    for (const auto& row : ruleIdentifierTables) {
        if (row[0] == "governing" && row[2].starts_with('@')) {
            EXPECT_TRUE(componentSets.contains(row[2].substr(1))) << row[2];
        }
    }
}

} // namespace
} // namespace halvern
