/*
 * Checks the application's grouping of system services against the shared catalogue. Members of a
 * group come back with the group's own identifier first, and an identifier no table knows stands
 * alone. Every key of the shared pairs and list must file back under a group that names it exactly
 * once. Further cases pin which identifiers a rule covers and which row governs an observed
 * identifier. The last test requires that, wherever the governing row differs from the identifier,
 * it equals the service the shared catalogue files that identifier under.
 */
#include "app/coordination/built-in/SystemServiceGrouping.h"
#include "shared/ownership/SystemServiceCatalogue.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace halvern {
namespace {

using Identifiers = std::vector<std::string>;

// Each expected list starts with the queried group identifier and then its members. EXPECT_EQ
// compares vectors element by element, so the order of the remaining members is part of each
// expectation.
TEST(SystemServiceGrouping, MembersArePairsSortedThenTheListInOrder) {
    EXPECT_EQ(systemServiceMembers("com.apple.wifi.WiFiAgent"),
              (Identifiers{"com.apple.wifi.WiFiAgent", "com.apple.airport.airportd", "com.apple.wifivelocityd"}));
    EXPECT_EQ(systemServiceMembers("com.tovesmark.halvern.system.security"),
              (Identifiers{"com.tovesmark.halvern.system.security", "com.apple.coreidv.coreidvd", "com.apple.security",
                           "com.apple.security.XPCTimeStampingService", "com.apple.swtransparencyd",
                           "com.apple.syspolicyd", "com.apple.taskgated-helper", "com.apple.trustd"}));
    EXPECT_EQ(systemServiceMembers("com.tovesmark.halvern.system.find-my"),
              (Identifiers{"com.tovesmark.halvern.system.find-my", "com.apple.icloud.findmydeviced", "com.apple.findmy",
                           "com.apple.findmy.FindMyWidgetItems", "com.apple.findmy.FindMyWidgetPeople",
                           "com.apple.findmy.findmylocateagent", "com.apple.icloud.searchpartyd",
                           "com.apple.icloud.searchpartyuseragent"}));
    EXPECT_EQ(systemServiceMembers("com.tovesmark.halvern.system.notes"),
              (Identifiers{"com.tovesmark.halvern.system.notes", "com.apple.Notes", "com.apple.Notes.WidgetExtension",
                           "com.apple.Notes.SpotlightIndexExtension"}));
    // A member queried directly yields a one-element list of itself. An identifier that no table
    // knows does the same on the next line.
    EXPECT_EQ(systemServiceMembers("com.apple.trustd"), (Identifiers{"com.apple.trustd"}));
    EXPECT_EQ(systemServiceMembers("com.example.unknown"), (Identifiers{"com.example.unknown"}));
}

// What the application publishes for a group must name everything the extension files under it,
// and nothing it files elsewhere.
TEST(SystemServiceGrouping, MembersAreExactlyWhatTheSharedCatalogueFilesUnderTheGroup) {
    // Gathers every identifier the shared catalogue files anywhere: the keys of its pairs and the
    // signing identifiers of its list. The loop below then checks both tables the same way.
    std::vector<std::string_view> keys;
    for (const auto& [key, group] : systemServiceOwnerPairs()) {
        keys.push_back(key);
    }
    for (const auto& entry : systemServiceOwnerList()) {
        keys.push_back(entry.signingIdentifier);
    }
    // For each key there must be an owning group. That group's members must begin with the group
    // itself and contain the key exactly once. Every later member must be owned by the same group,
    // so the published members neither miss an identifier nor take one filed elsewhere.
    for (const auto key : keys) {
        const auto group = systemServiceOwner(key);
        // ASSERT ends the test at the first key without an owner, because group is dereferenced on
        // the next line.
        ASSERT_TRUE(group) << key;
        const auto members = systemServiceMembers(*group);
        EXPECT_EQ(members.front(), *group);
        // Requiring a count of exactly one catches both a key left out of the members and a key
        // listed twice.
        EXPECT_EQ(std::count(members.begin(), members.end(), std::string(key)), 1) << key << " under " << *group;
        // Index 0 is the group identifier itself, which is not required to have an owner, so the
        // ownership check starts at 1.
        for (std::size_t index = 1; index < members.size(); ++index) {
            EXPECT_EQ(systemServiceOwner(members[index]), *group) << members[index];
        }
    }
}

// The queried identifier always comes first. An unknown one covers only itself, while a known
// application also covers its helper components, listed in a fixed order.
TEST(SystemServiceGrouping, CoveredIdentifiers) {
    EXPECT_EQ(coveredIdentifiers("com.openai.codex"), (Identifiers{"com.openai.codex"}));
    EXPECT_EQ(coveredIdentifiers("com.example.unknown"), (Identifiers{"com.example.unknown"}));
    EXPECT_EQ(coveredIdentifiers("com.apple.Safari"),
              (Identifiers{"com.apple.Safari", "com.apple.Safari.SafeBrowsing", "com.apple.Safari.PasswordBreachAgent",
                           "com.apple.webprivacyd"}));
    EXPECT_EQ(coveredIdentifiers("com.tovesmark.halvern.system.find-my"),
              (Identifiers{"com.tovesmark.halvern.system.find-my", "com.apple.icloud.searchpartyd",
                           "com.apple.icloud.searchpartyuseragent"}));
    // For this identifier only the count is pinned: seven identifiers, the queried one included.
    EXPECT_EQ(coveredIdentifiers("com.apple.weather").size(), 7u);
}

// Each pair maps an observed identifier to the row that governs it. A component goes to its
// application or group, a process name to a bundle identifier, and an unknown identifier to
// itself. Matching is case-sensitive: the lower-case process name is mapped, while the capitalised
// one comes back unchanged.
TEST(SystemServiceGrouping, GoverningIdentifiers) {
    const std::pair<std::string, std::string> cases[] = {
        {"com.apple.mediastream.mstreamd", "com.apple.Photos"},
        {"com.apple.FileProviderDaemon.AppStoreService", "com.apple.AppStore"},
        {"codex", "com.openai.codex"},
        {"Codex", "Codex"},
        {"com.apple.Safari", "com.apple.Safari"},
        {"com.apple.spindump", "com.apple.DiagnosticsModeAssistant"},
        {"com.apple.commerce", "com.tovesmark.halvern.system.apple-media-purchases"},
        {"com.apple.sbd", "com.apple.cloudd"},
        {"com.apple.weather.widget", "com.apple.weather"},
        {"Creative Cloud Content Manager", "com.tovesmark.halvern.category.adobe-creative-cloud-services"},
        {"com.adobe.AIRobin", "com.adobe.illustrator"},
        {"com.example.unknown", "com.example.unknown"},
    };
    for (const auto& [identifier, governing] : cases) {
        EXPECT_EQ(canonicalRuleIdentifier(identifier), governing) << identifier;
    }
    // The family predicates are distinct, so one identifier can be accepted by one family and
    // rejected by another. The weather predicate compares case-sensitively.
    EXPECT_TRUE(isPhotosComponent("com.apple.mediastream.mstreamd"));
    EXPECT_FALSE(isAppleMediaComponent("com.apple.mediastream.mstreamd"));
    EXPECT_TRUE(isDiagnosticsComponent("com.apple.SubmitDiagInfo"));
    EXPECT_TRUE(isICloudComponent("com.apple.cloudd"));
    EXPECT_TRUE(isWeatherComponent("com.apple.weather"));
    EXPECT_FALSE(isWeatherComponent("com.apple.Weather"));
}

// Where the shared catalogue also files a component, both tables name the same governing row, so
// that traffic and switches meet on one row.
TEST(SystemServiceGrouping, GoverningAgreesWithTheSharedCatalogue) {
    // Only identifiers that the governing table remaps are checked. An identifier that governs
    // itself imposes nothing on the shared catalogue.
    for (const auto& entry : systemServiceOwnerList()) {
        const auto governing = canonicalRuleIdentifier(entry.signingIdentifier);
        if (governing != entry.signingIdentifier) {
            EXPECT_EQ(governing, entry.serviceIdentifier) << entry.signingIdentifier;
        }
    }
}

} // namespace
} // namespace halvern
