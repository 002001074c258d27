/*
 * Tests the name helpers, heuristic scoring, suggestion order and decision rules of
 * UniversalAppOwnershipResolver. The scoring tests use one process, signed as com.acme.tool at
 * /opt/acme/Zapper. They vary one application in four independent ways, one per signal, so every
 * combination can be checked against its confidence. The decision-rule test signs a real helper
 * daemon in a temporary root, so declared-service requirements are checked against actual code.
 * Each case goes through decideAmong, or, for processes that need no catalogue, through a fresh
 * resolver's resolve.
 */
#include "extension/identity/OwnershipNames.h"
#include "extension/identity/UniversalAppOwnershipResolver.h"
#include "shared/ownership/UniversalApplicationCatalogue.h"
#include "platform/bundles/FileManager.h"
#include "platform/defaults/Defaults.h"
#include "platform/paths/Paths.h"
#include "tests/support/Signing.h"

#include <gtest/gtest.h>

namespace halvern {
namespace {

using namespace ownershipNames;
using Signal = OwnershipEvidenceSignal;

TEST(OwnershipNames, NormalisedNamesSegmentsAndNameMatches) {
    // Spaces and punctuation go, letters are lowercased and non-ASCII letters stay; a name of only
    // punctuation becomes empty.
    EXPECT_EQ(normalizedName("My Tool!"), "mytool");
    EXPECT_EQ(normalizedName("Ünïcode-Tool 2"), "ünïcodetool2");
    EXPECT_EQ(normalizedName("--"), "");

    // The leading component never appears, and "helper", "app", "io", "python3", "Worker" and "ab"
    // are dropped. An underscore splits "Mozilla_Firefox" into two lowercased segments.
    EXPECT_EQ(bundleIdentifierSegments("com.example.helper"), (std::vector<std::string>{"example"}));
    EXPECT_EQ(bundleIdentifierSegments("com.example.editor"),
              (std::vector<std::string>{"example", "editor"}));
    EXPECT_EQ(bundleIdentifierSegments("org.Mozilla_Firefox.app.io"),
              (std::vector<std::string>{"mozilla", "firefox"}));
    EXPECT_EQ(bundleIdentifierSegments("net.python3.Worker.ab"), (std::vector<std::string>{}));

    // Names match after normalisation, except generic ones such as "app" and "helper"; two empty
    // names never match.
    EXPECT_TRUE(matchesNonGenericName("MyTool", "My Tool!"));
    EXPECT_FALSE(matchesNonGenericName("App", "app!"));
    EXPECT_FALSE(matchesNonGenericName("", ""));
    EXPECT_FALSE(matchesNonGenericName("helper", "Helper"));
    EXPECT_TRUE(matchesNonGenericName("cafe\xCC\x81", "Caf\xC3\xA9")); // canonically equivalent
}

ProcessOwnershipEvidence process(std::optional<std::string> team = "TEAM1") {
    return {"com.acme.tool", "/opt/acme/Zapper", std::move(team), false, false};
}

// Each flag turns on one signal against process(): a bundle identifier sharing "acme", an extra
// executable named "zapper", the display name "Zapper", and team TEAM1 rather than TEAM2.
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
    // Points are 82 for segments with executable, 48 or 34 for either alone, plus 28 for display
    // and 16 for team, capped at 79 and dropped below 48. For example, {0,1,0,1} is 34 + 16 = 50,
    // {1,0,1,0} is 76, {0,1,1,1} is 78, and {0,0,1,1} is 44, so nothing.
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
        // Prints the four flags, such as 1010, to name a failing case.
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
    // The editor lists an executable named "helper", but that name is generic, so only the segment
    // "example" and the team count: 48 + 16 = 64.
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
    // These score 48, nothing and 79.
    const std::vector<UniversalApplicationDescriptor> catalogue{
        application(1, 0, 0, 0), application(0, 0, 0, 0), application(1, 1, 0, 0)};
    const auto proposed = UniversalAppOwnershipResolver::suggestions(process(), catalogue, 0);
    // suggestions drops the one below the threshold and does not sort; sorting by confidence
    // happens only in decideAmong.
    ASSERT_EQ(proposed.size(), 2u);
    EXPECT_EQ(proposed[0].confidencePercent, 48);
    EXPECT_EQ(proposed[1].confidencePercent, 79);
}

// The decision rules of resolve(): a process that needs no catalogue is decided by a fresh resolver,
// which then has loaded none; the others among the case's catalogue. The process is a signed helper
// daemon whose code the declared requirements are checked against.
TEST(OwnershipResolver, DecisionRules) {
    using namespace halvern::testing;
    using Provenance = OwnershipDecisionProvenance;

    TemporaryRoot root;
    TestSigning signing{root};
    // Signed with identifier com.example.helperd and projectTeam; `code` below reads this copy.
    const auto daemon = signing.signedCopy(sleepingProgram(),
                                           root.path() / "Library/PrivilegedHelperTools/com.example.helperd",
                                           {TestKey::development, "com.example.helperd", projectTeam});
    const auto code = codesign::StaticCode::createWithPath(daemon);
    ASSERT_TRUE(code);

    // Names the daemon's identifier and projectTeam as the leaf certificate's OU; the cases expect
    // the daemon to satisfy it.
    const DeclaredApplicationService passes{
        "com.example.helperd", std::string("anchor apple generic and identifier \"com.example.helperd\" and "
                                           "certificate leaf[subject.OU] = \"") +
                                   projectTeam + "\""};
    // Names another identifier, so the daemon fails it.
    const DeclaredApplicationService fails{"com.example.helperd", "identifier \"com.example.other\""};
    // The dangling "and" keeps it from compiling.
    const DeclaredApplicationService doesNotCompile{"com.example.helperd",
                                                    "identifier \"com.example.helperd\" and"};

    // Every application below shares the segment "example" with the daemon, so each scores at
    // least 48 as a suggestion (64 with the daemon's team).
    const auto app = [](std::string identifier, std::string name, std::optional<std::string> team,
                        std::vector<DeclaredApplicationService> services = {}, bool apple = false) {
        UniversalApplicationDescriptor descriptor;
        descriptor.owner = {std::move(identifier), "/Applications/" + name + ".app"};
        descriptor.mainExecutablePath = descriptor.owner.path + "/Contents/MacOS/" + name;
        descriptor.executableRelativePaths = {"Contents/MacOS/" + name};
        descriptor.displayName = std::move(name);
        descriptor.teamIdentifier = std::move(team);
        descriptor.declaredServices = std::move(services);
        descriptor.isAppleSigned = apple;
        return descriptor;
    };
    // Declares the passing service under projectTeam: the shape of a verified match.
    const auto suite = app("com.example.suite", "Suite", projectTeam, {passes});

    // The path is canonical, as the resolver computes it for the observed process.
    const ProcessOwnershipEvidence plain{"com.example.helperd", bundles::canonicalPath(daemon), projectTeam,
                                         false, false};
    const auto evidence = [&](std::optional<std::string> team, bool apple, bool system) {
        auto changed = plain;
        changed.teamIdentifier = std::move(team);
        changed.isAppleSigned = apple;
        changed.isSystemOrigin = system;
        return changed;
    };
    const ApplicationOwner chosen{"com.example.chosen", "/Applications/Chosen.app"};

    // confidence is compared only when both outcome and case have a candidate; loadsCatalogue
    // chooses decideAmong with the case's catalogue over resolve.
    struct Case {
        const char* name;
        std::vector<UniversalApplicationDescriptor> catalogue;
        ProcessOwnershipEvidence evidence;
        std::optional<ApplicationOwner> confirmed;
        std::optional<ApplicationOwner> owner;
        std::optional<Provenance> provenance;
        std::optional<ApplicationOwner> candidate;
        std::int64_t confidence; // of the candidate
        bool loadsCatalogue;
    };
    // Rival passes under another team and Viewer declares nothing, so Suite alone matches at 96.
    // With two matches nothing is decided or suggested. A failing first entry, or an uncompilable
    // requirement, leaves a 64 suggestion. The Apple-signed application is filtered out, leaving
    // nothing. Without a team, or with an empty one, verification is skipped and Suite is
    // suggested at 48. The tie at 64 among Gamma and both Betas goes to "com.example.beta", then
    // by path to "/Applications/Another Beta.app".
    const Case cases[] = {
        {"one declaring application of the team",
         {suite, app("com.example.rival", "Rival", "OTHERTEAM1", {passes}),
          app("com.example.viewer", "Viewer", projectTeam)},
         plain,
         std::nullopt,
         suite.owner,
         Provenance::automaticMultiSignal,
         suite.owner,
         96,
         true},
        {"two declaring applications",
         {suite, app("com.example.studio", "Studio", projectTeam, {passes})},
         plain,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         0,
         true},
        {"declared twice, the first requirement failing",
         {app("com.example.suite", "Suite", projectTeam, {fails, passes})},
         plain,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         suite.owner,
         64,
         true},
        {"requirement that does not compile",
         {app("com.example.suite", "Suite", projectTeam, {doesNotCompile})},
         plain,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         suite.owner,
         64,
         true},
        {"Apple-signed application",
         {app("com.example.suite", "Suite", projectTeam, {passes}, true)},
         plain,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         0,
         true},
        {"Apple-signed process",
         {suite},
         evidence(projectTeam, true, false),
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         0,
         false},
        {"system process",
         {suite},
         evidence(projectTeam, false, true),
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         0,
         false},
        {"confirmed owner of an Apple-signed system process",
         {suite},
         evidence(std::nullopt, true, true),
         chosen,
         chosen,
         Provenance::manualConfirmation,
         std::nullopt,
         0,
         false},
        // The applications have no team either, so their team equals the daemon's absent one.
        {"process without a team",
         {app("com.example.suite", "Suite", std::nullopt, {passes})},
         evidence(std::nullopt, false, false),
         std::nullopt,
         std::nullopt,
         std::nullopt,
         suite.owner,
         48,
         true},
        {"process with an empty team",
         {app("com.example.suite", "Suite", "", {passes})},
         evidence("", false, false),
         std::nullopt,
         std::nullopt,
         std::nullopt,
         suite.owner,
         48,
         true},
        {"suggestions by confidence, then bundle identifier, then path",
         {app("com.example.alpha", "Alpha", "OTHERTEAM1"), app("com.example.gamma", "Gamma", projectTeam),
          app("com.example.beta", "Beta", projectTeam), app("com.example.beta", "Another Beta", projectTeam)},
         plain,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         ApplicationOwner{"com.example.beta", "/Applications/Another Beta.app"},
         64,
         true},
    };
    // The resolve cases never need the catalogue: Apple-signed and system processes return empty,
    // and a confirmed owner wins even when both flags are set.
    for (const auto& c : cases) {
        UniversalAppOwnershipResolver resolver;
        // decideAmong is static, so on that path the fresh resolver stays untouched.
        const auto outcome =
            c.loadsCatalogue ? UniversalAppOwnershipResolver::decideAmong(c.evidence, *code, c.catalogue, 500)
                             : resolver.resolve(c.evidence, *code, c.confirmed, 500);
        EXPECT_EQ(outcome.owner, c.owner) << c.name;
        EXPECT_EQ(outcome.provenance, c.provenance) << c.name;
        EXPECT_EQ(outcome.candidate.has_value(), c.candidate.has_value()) << c.name;
        if (outcome.candidate && c.candidate) {
            EXPECT_EQ(outcome.candidate->candidateOwner, *c.candidate) << c.name;
            EXPECT_EQ(outcome.candidate->confidencePercent, c.confidence) << c.name;
            // Only the verified match, at 96, carries automatic provenance.
            EXPECT_EQ(outcome.candidate->provenance,
                      c.confidence == 96 ? Provenance::automaticMultiSignal : Provenance::suggestion)
                << c.name;
        }
        // On the resolve path this shows the catalogue was never loaded; on the decideAmong path
        // it holds because the resolver went unused.
        EXPECT_FALSE(resolver.loadedPersistedCatalog()) << c.name;
    }
}

} // namespace
} // namespace halvern
