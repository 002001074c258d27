#include "extension/identity/OwnershipNames.h"
#include "extension/identity/UniversalAppOwnershipResolver.h"

#include <gtest/gtest.h>

namespace halvern {
namespace {

using namespace ownershipNames;
using Signal = OwnershipEvidenceSignal;

TEST(OwnershipNames, NormalisedNamesSegmentsAndNameMatches) {
    EXPECT_EQ(normalizedName("My Tool!"), "mytool");
    EXPECT_EQ(normalizedName("Ünïcode-Tool 2"), "ünïcodetool2");
    EXPECT_EQ(normalizedName("--"), "");

    EXPECT_EQ(bundleIdentifierSegments("com.example.helper"), (std::vector<std::string>{"example"}));
    EXPECT_EQ(bundleIdentifierSegments("com.example.editor"),
              (std::vector<std::string>{"example", "editor"}));
    EXPECT_EQ(bundleIdentifierSegments("org.Mozilla_Firefox.app.io"),
              (std::vector<std::string>{"mozilla", "firefox"}));
    EXPECT_EQ(bundleIdentifierSegments("net.python3.Worker.ab"), (std::vector<std::string>{}));

    EXPECT_TRUE(matchesNonGenericName("MyTool", "My Tool!"));
    EXPECT_FALSE(matchesNonGenericName("App", "app!"));
    EXPECT_FALSE(matchesNonGenericName("", ""));
    EXPECT_FALSE(matchesNonGenericName("helper", "Helper"));
    EXPECT_TRUE(matchesNonGenericName("cafe\xCC\x81", "Caf\xC3\xA9")); // canonically equivalent
}

ProcessOwnershipEvidence process(std::optional<std::string> team = "TEAM1") {
    return {"com.acme.tool", "/opt/acme/Zapper", std::move(team), false, false};
}

UniversalApplicationDescriptor application(bool segments, bool executable, bool display, bool team) {
    UniversalApplicationDescriptor descriptor;
    descriptor.owner = {segments ? "com.acme.studio" : "org.other.studio", "/Applications/Studio.app"};
    descriptor.displayName = display ? "Zapper" : "Studio";
    descriptor.mainExecutablePath = "/Applications/Studio.app/Contents/MacOS/Studio";
    descriptor.executableRelativePaths = {"Contents/MacOS/Studio"};
    if (executable) {
        descriptor.executableRelativePaths.push_back("Contents/Library/LaunchServices/zapper");
    }
    descriptor.teamIdentifier = team ? "TEAM1" : "TEAM2";
    return descriptor;
}

TEST(OwnershipScoring, AllSixteenCases) {
    struct Case {
        bool s, e, d, t;
        std::optional<std::int64_t> confidence;
        std::vector<Signal> signals;
    };
    const auto S = Signal::matchingBundleIdentifierSegments, E = Signal::matchingNonGenericExecutableName,
               D = Signal::matchingNonGenericDisplayName, T = Signal::matchingTeamIdentifier;
    const Case cases[] = {
        {1, 1, 1, 1, 79, {S, E, D, T}}, {1, 1, 1, 0, 79, {S, E, D}}, {1, 1, 0, 1, 79, {S, E, T}},
        {1, 1, 0, 0, 79, {S, E}},       {1, 0, 1, 1, 79, {S, D, T}}, {1, 0, 1, 0, 76, {S, D}},
        {1, 0, 0, 1, 64, {S, T}},       {1, 0, 0, 0, 48, {S}},       {0, 1, 1, 1, 78, {E, D, T}},
        {0, 1, 1, 0, 62, {E, D}},       {0, 1, 0, 1, 50, {E, T}},    {0, 1, 0, 0, {}, {}},
        {0, 0, 1, 1, {}, {}},           {0, 0, 1, 0, {}, {}},        {0, 0, 0, 1, {}, {}},
        {0, 0, 0, 0, {}, {}},
    };
    for (const auto& c : cases) {
        const auto scored =
            UniversalAppOwnershipResolver::score(application(c.s, c.e, c.d, c.t), process(), 1000);
        const auto label = ::testing::Message() << c.s << c.e << c.d << c.t;
        ASSERT_EQ(scored.has_value(), c.confidence.has_value()) << label;
        if (!scored) {
            continue;
        }
        EXPECT_EQ(scored->confidencePercent, *c.confidence) << label;
        EXPECT_EQ(scored->signals, c.signals) << label;
        EXPECT_EQ(scored->provenance, OwnershipDecisionProvenance::suggestion);
        EXPECT_EQ(scored->state, OwnershipCandidateState::suggested);
        EXPECT_EQ(scored->processKey, "com.acme.tool|/opt/acme/Zapper");
        EXPECT_EQ(scored->observedExecutablePath, "/opt/acme/Zapper");
        EXPECT_EQ(scored->firstObservedAt, 1000);
        EXPECT_EQ(scored->lastObservedAt, 1000);
    }
}

TEST(OwnershipScoring, GenericNamesAndMissingTeamsNeverCount) {
    // A helper of one team next to an editor of the same team: only the shared segment and the team.
    const ProcessOwnershipEvidence helper{"com.example.helper", "/Library/Application Support/Example/helper",
                                          "TEAM1", false, false};
    UniversalApplicationDescriptor editor;
    editor.owner = {"com.example.editor", "/Applications/Editor.app"};
    editor.displayName = "Editor";
    editor.executableRelativePaths = {"Contents/MacOS/Editor", "Contents/MacOS/helper"};
    editor.teamIdentifier = "TEAM1";
    const auto scored = UniversalAppOwnershipResolver::score(editor, helper, 0);
    ASSERT_TRUE(scored);
    EXPECT_EQ(scored->signals, (std::vector<Signal>{Signal::matchingBundleIdentifierSegments,
                                                    Signal::matchingTeamIdentifier}));
    EXPECT_EQ(scored->confidencePercent, 64);

    // Without a team (or with an empty one) on the process, the team never matches.
    for (const auto& team : {std::optional<std::string>(), std::optional<std::string>("")}) {
        auto anonymous = helper;
        anonymous.teamIdentifier = team;
        auto teamless = editor;
        teamless.teamIdentifier = team;
        const auto weaker = UniversalAppOwnershipResolver::score(teamless, anonymous, 0);
        ASSERT_TRUE(weaker);
        EXPECT_EQ(weaker->signals, (std::vector<Signal>{Signal::matchingBundleIdentifierSegments}));
    }

    // An executable named "update" never gains the executable-name signal.
    const ProcessOwnershipEvidence updater{"org.unrelated.thing", "/opt/x/update", std::nullopt, false,
                                           false};
    auto withUpdate = editor;
    withUpdate.executableRelativePaths = {"Contents/MacOS/update"};
    withUpdate.displayName = "update";
    EXPECT_FALSE(UniversalAppOwnershipResolver::score(withUpdate, updater, 0));
}

TEST(OwnershipScoring, SuggestionsKeepTheCatalogueOrder) {
    const std::vector<UniversalApplicationDescriptor> catalogue{
        application(1, 0, 0, 0), application(0, 0, 0, 0), application(1, 1, 0, 0)};
    const auto proposed = UniversalAppOwnershipResolver::suggestions(process(), catalogue, 0);
    ASSERT_EQ(proposed.size(), 2u);
    EXPECT_EQ(proposed[0].confidencePercent, 48);
    EXPECT_EQ(proposed[1].confidencePercent, 79);
}

} // namespace
} // namespace halvern
