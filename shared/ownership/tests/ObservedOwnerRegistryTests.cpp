/*
 * Tests how ObservedOwnerRegistry builds up three kinds of data: owner observations per signing
 * identifier through record, ownership candidates per process and owner through recordCandidate,
 * and system unit sightings through recordSystemUnit. They also test how mergeIntoStored folds an
 * in-memory registry into a stored copy. The helpers seen, candidate and observation build the
 * inputs and the expected values, so each test makes a series of calls and then checks single map
 * entries. Both maps are bounded by ObservedOwnerRegistry::capacity: once a map is full it takes
 * no new keys, but existing keys still update. The JSON tests fix which members may be missing or
 * null and which malformed shapes make decoding fail.
 */
#include "shared/ownership/ObservedOwnerRegistry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>

namespace halvern {
namespace {

using State = OwnershipCandidateState;
using Provenance = OwnershipDecisionProvenance;

// Two owners with different bundle identifiers, so recording both for one signing identifier makes
// it ambiguous, and pairing each with one process gives two separate candidate keys.
const ApplicationOwner editor{"com.example.editor", "/Applications/Editor.app"};
const ApplicationOwner viewer{"com.example.viewer", "/Applications/Viewer.app"};

// Builds an identity as a traffic source would report it. Provenance is forced to nullopt when
// there is no owner, so an unowned sighting never carries one; this is why
// observation(std::nullopt, ...) always expects no provenance.
TrafficSourceIdentity seen(const std::string& signingIdentifier, std::optional<ApplicationOwner> owner,
                           std::optional<Provenance> provenance = Provenance::verifiedContainment) {
    TrafficSourceIdentity identity;
    identity.signingIdentifier = signingIdentifier;
    identity.owner = owner;
    identity.ownershipProvenance = owner ? provenance : std::nullopt;
    return identity;
}

// Builds a candidate for a process key of the form "identifier|path", split at the first '|'; for
// "p0|/p" that gives identifier "p0" and path "/p". Automatic candidates get 96 and
// automaticMultiSignal, and every other state gets 64 and suggestion. Tests can therefore tell
// from confidencePercent whose values survived a merge. Both observation times start at the same
// value.
UniversalOwnershipCandidate candidate(const ApplicationOwner& owner, State state, double at,
                                      const std::string& process = "com.example.helper|/opt/example/helper") {
    UniversalOwnershipCandidate made;
    made.processKey = process;
    made.observedProcessIdentifier = process.substr(0, process.find('|'));
    made.observedExecutablePath = process.substr(process.find('|') + 1);
    made.candidateOwner = owner;
    made.confidencePercent = state == State::automatic ? 96 : 64;
    made.provenance = state == State::automatic ? Provenance::automaticMultiSignal : Provenance::suggestion;
    made.firstObservedAt = at;
    made.lastObservedAt = at;
    made.state = state;
    return made;
}

// Builds an expected Observation from owner, ambiguous, unowned and provenance, in that order, so
// one EXPECT_EQ can compare a whole entry.
ObservedOwnerRegistry::Observation observation(std::optional<ApplicationOwner> owner, bool ambiguous,
                                               bool unowned, std::optional<Provenance> provenance) {
    return {std::move(owner), ambiguous, unowned, provenance};
}

TEST(ObservedOwnerRegistry, RecordFollowsOwnersByBundleIdentifier) {
    ObservedOwnerRegistry registry;
    registry.record(seen("com.example.helper", editor));
    EXPECT_EQ(registry.observations.at("com.example.helper"),
              observation(editor, false, false, Provenance::verifiedContainment));

    // Another owner makes it ambiguous for good; the first owner stays.
    registry.record(seen("com.example.helper", viewer, Provenance::automaticMultiSignal));
    registry.record(seen("com.example.helper", editor));
    EXPECT_EQ(registry.observations.at("com.example.helper"),
              observation(editor, true, false, Provenance::verifiedContainment));

    // The same application moved: the new path replaces the old one, with the new provenance.
    const ApplicationOwner moved{editor.bundleIdentifier, "/Users/me/Applications/Editor.app"};
    // Passing std::nullopt shows the new provenance fully replaces the stored verifiedContainment
    // rather than being combined with it. isAmbiguous stays true because the moved owner shares
    // the stored bundle identifier and so counts as the same application.
    registry.record(seen("com.example.helper", moved, std::nullopt));
    EXPECT_EQ(registry.observations.at("com.example.helper"), observation(moved, true, false, std::nullopt));

    // Seen unowned first, then owned: the owner is taken and the flag stays.
    registry.record(seen("com.example.tool", std::nullopt));
    EXPECT_EQ(registry.observations.at("com.example.tool"),
              observation(std::nullopt, false, true, std::nullopt));
    registry.record(seen("com.example.tool", viewer, Provenance::manualConfirmation));
    EXPECT_EQ(registry.observations.at("com.example.tool"),
              observation(viewer, false, true, Provenance::manualConfirmation));
}

// Fills both maps to exactly capacity: capacity - 1 entries in the loop plus "last". The candidate
// keys differ only by process key, for example "p0|/p" when i is 0.
TEST(ObservedOwnerRegistry, FullMapsTakeNoNewKeysButStillUpdate) {
    ObservedOwnerRegistry registry;
    for (std::size_t i = 0; i + 1 < ObservedOwnerRegistry::capacity; ++i) {
        registry.record(seen("com.example.process" + std::to_string(i), editor));
        registry.recordCandidate(candidate(editor, State::suggested, 1, fmt::format("p{}|/p", i)));
    }
    registry.record(seen("com.example.last", editor));
    registry.recordCandidate(candidate(editor, State::suggested, 1, "last|/p"));
    EXPECT_EQ(registry.observations.size(), ObservedOwnerRegistry::capacity);
    EXPECT_EQ(registry.ownershipCandidates.size(), ObservedOwnerRegistry::capacity);

    // One key past capacity: the observation is not added and the candidate map does not grow.
    registry.record(seen("com.example.overflow", editor));
    registry.recordCandidate(candidate(editor, State::suggested, 1, "overflow|/p"));
    EXPECT_EQ(registry.observations.count("com.example.overflow"), 0u);
    EXPECT_EQ(registry.ownershipCandidates.size(), ObservedOwnerRegistry::capacity);

    // Keys already present still accept updates when the maps are full. process0 gains sawUnowned,
    // process1 becomes ambiguous because viewer differs from the recorded editor, and the p0
    // candidate moves up to automatic.
    registry.record(seen("com.example.process0", std::nullopt));
    registry.record(seen("com.example.process1", viewer));
    EXPECT_TRUE(registry.observations.at("com.example.process0").sawUnowned);
    EXPECT_TRUE(registry.observations.at("com.example.process1").isAmbiguous);
    registry.recordCandidate(candidate(editor, State::automatic, 9, "p0|/p"));
    // A candidate is keyed by its process key, then the owner's bundle identifier and path, all
    // joined with '|'.
    EXPECT_EQ(registry.ownershipCandidates.at("p0|/p|" + editor.bundleIdentifier + "|" + editor.path).state,
              State::automatic);
}

// For a repeat candidate with the same key, stored rejected and userConfirmed states are kept,
// while stored suggested and automatic states take the proposal's automatic state. In every case
// firstObservedAt stays at 100 and lastObservedAt moves to 200.
TEST(ObservedOwnerRegistry, RecordCandidateKeepsUserDecisionsAndFirstObservation) {
    struct Case {
        State stored;
        State expected;
    };
    for (const auto& c :
         {Case{State::rejected, State::rejected}, Case{State::userConfirmed, State::userConfirmed},
          Case{State::suggested, State::automatic}, Case{State::automatic, State::automatic}}) {
        ObservedOwnerRegistry registry;
        registry.recordCandidate(candidate(editor, c.stored, 100));
        auto proposal = candidate(editor, State::automatic, 200);
        registry.recordCandidate(proposal);
        ASSERT_EQ(registry.ownershipCandidates.size(), 1u);
        const auto& kept = registry.ownershipCandidates.begin()->second;
        EXPECT_EQ(kept.state, c.expected);
        EXPECT_EQ(kept.firstObservedAt, 100);
        EXPECT_EQ(kept.lastObservedAt, 200);
        // Confidence shows whose values won: a kept user decision keeps the stored 64, and
        // anything else takes the proposal's 96. So isUserDecision must be true for rejected and
        // userConfirmed and false for suggested and automatic.
        EXPECT_EQ(kept.confidencePercent, isUserDecision(c.stored) ? 64 : 96);
    }

    // One process with two different owners yields two entries, because the owner is part of the
    // key.
    ObservedOwnerRegistry registry;
    registry.recordCandidate(candidate(editor, State::suggested, 1));
    registry.recordCandidate(candidate(viewer, State::suggested, 1));
    EXPECT_EQ(registry.ownershipCandidates.size(), 2u);
}

TEST(ObservedOwnerRegistry, DecodingIsTolerantOfMissingMembersAndStrictAboutPresentOnes) {
    // An empty object and explicit nulls for both maps both decode to an empty registry, and the
    // unknown member "x" is ignored.
    EXPECT_EQ(json::decode<ObservedOwnerRegistry>("{}"), ObservedOwnerRegistry{});
    EXPECT_EQ(
        json::decode<ObservedOwnerRegistry>(R"({"observations":null,"ownershipCandidates":null,"x":1})"),
        ObservedOwnerRegistry{});

    // An observation with no members decodes with both flags false and no owner or provenance.
    const auto empty = json::decode<ObservedOwnerRegistry>(R"({"observations":{"a":{}}})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->observations.at("a"), observation(std::nullopt, false, false, std::nullopt));

    // Each text must fail as a whole: a top-level array, either map given as an array, a number
    // where a boolean belongs, an unknown provenance name, an owner missing its path or given as a
    // plain string, a candidate with no members, and text with an unclosed brace.
    const char* unreadable[] = {
        R"([])",
        R"({"observations":[]})",
        R"({"ownershipCandidates":[]})",
        R"({"observations":{"a":{"isAmbiguous":1}}})",
        R"({"observations":{"a":{"provenance":"guessed"}}})",
        R"({"observations":{"a":{"owner":{"bundleIdentifier":"com.example.editor"}}}})",
        R"({"observations":{"a":{"owner":"com.example.editor"}}})",
        R"({"ownershipCandidates":{"k":{}}})",
        R"({"observations":{},"ownershipCandidates":{})",
    };
    for (const char* text : unreadable) {
        EXPECT_FALSE(json::decode<ObservedOwnerRegistry>(text)) << text;
    }
}

TEST(ObservedOwnerRegistry, EncodesBothMapsAndReadsThemBack) {
    ObservedOwnerRegistry registry;
    // Even an empty registry writes both maps, as empty objects.
    EXPECT_EQ(json::encode(registry), R"({"observations":{},"ownershipCandidates":{}})");

    registry.record(seen("com.example.helper", editor));
    registry.record(seen("com.example.tool", std::nullopt));
    registry.recordCandidate(candidate(viewer, State::suggested, 757'382'400.5));
    const auto text = json::encode(registry);
    ASSERT_TRUE(text);
    // An unowned observation is written with only its two flags; owner and provenance are left out
    // when absent.
    EXPECT_NE(text->find(R"("com.example.tool":{"isAmbiguous":false,"sawUnowned":true})"), std::string::npos);
    EXPECT_EQ(json::decode<ObservedOwnerRegistry>(*text), registry);
}

TEST(ObservedOwnerRegistry, SystemServicesFileOnlyWhatRanInOneServiceAlone) {
    ObservedOwnerRegistry registry;
    const std::string daemon = "path./usr/sbin/NetworkManager";
    const std::string shared = "path./usr/bin/python3.11";
    const std::string unrecorded = "path./usr/bin/never-recorded";
    registry.record(seen(daemon, std::nullopt));
    registry.record(seen(shared, std::nullopt));
    // Recording the same unit twice still leaves one sole unit. A different unit, or a nullopt
    // sighting for the same key, as with shared, leaves no sole unit.
    registry.recordSystemUnit(daemon, "NetworkManager.service");
    registry.recordSystemUnit(daemon, "NetworkManager.service");
    registry.recordSystemUnit(shared, "unattended-upgrades.service");
    registry.recordSystemUnit(shared, std::nullopt); // the user's own python
    // recordSystemUnit for a key that record never saw creates no observation.
    registry.recordSystemUnit(unrecorded, "ssh.service");
    EXPECT_EQ(registry.observations.at(daemon).soleSystemUnit(), "NetworkManager.service");
    EXPECT_EQ(registry.observations.at(shared).soleSystemUnit(), std::nullopt);
    EXPECT_FALSE(registry.observations.contains(unrecorded));

    // Written only when known, read back as written; an older reader ignores the members.
    const auto text = json::encode(registry);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("systemUnit":"NetworkManager.service")"), std::string::npos);
    EXPECT_EQ(json::decode<ObservedOwnerRegistry>(*text), registry);

    // Merging keeps a sighting outside the service from either side.
    ObservedOwnerRegistry stored;
    stored.record(seen(daemon, std::nullopt));
    stored.recordSystemUnit(daemon, "other.service");
    // The stored copy saw the daemon under other.service, so after merging the daemon has been
    // seen under two units and soleSystemUnit gives nullopt.
    registry.mergeIntoStored(stored);
    EXPECT_EQ(registry.observations.at(daemon).soleSystemUnit(), std::nullopt);
    // The systemUnit field still holds the first unit even though soleSystemUnit is nullopt, so
    // the sole answer also depends on the sightings outside the service.
    EXPECT_EQ(registry.observations.at(shared).systemUnit, "unattended-upgrades.service");
}

TEST(ObservedOwnerRegistry, MergingIntoTheStoredCopyKeepsTheUsersDecisions) {
    ObservedOwnerRegistry stored;
    stored.recordCandidate(candidate(editor, State::userConfirmed, 10, "a|/a"));
    stored.recordCandidate(candidate(viewer, State::suggested, 10, "b|/b"));
    stored.recordCandidate(candidate(editor, State::rejected, 10, "c|/c"));
    stored.record(seen("com.example.helper", editor));
    stored.record(seen("com.example.stored-only", viewer));

    // The extension loaded an older copy: "a" was still a suggestion, "b" was confirmed then.
    ObservedOwnerRegistry memory;
    memory.recordCandidate(candidate(editor, State::suggested, 5, "a|/a"));
    memory.recordCandidate(candidate(viewer, State::userConfirmed, 5, "b|/b"));
    memory.recordCandidate(candidate(editor, State::automatic, 30, "c|/c"));
    memory.recordCandidate(candidate(viewer, State::automatic, 30, "d|/d"));
    // "e" was confirmed when the extension loaded, and the user has since removed it.
    memory.recordCandidate(candidate(viewer, State::userConfirmed, 5, "e|/e"));
    memory.record(seen("com.example.helper", viewer));
    memory.record(seen("com.example.memory-only", std::nullopt));

    // The stored copy's user decisions win. "a" becomes userConfirmed, "b" falls back to the
    // stored suggestion despite memory's confirmation, and "c" stays rejected but takes memory's
    // later lastObservedAt of 30 while keeping the stored firstObservedAt of 10. "d" exists only
    // in memory and is kept.
    memory.mergeIntoStored(stored);
    const auto& candidates = memory.ownershipCandidates;
    // Four entries, not five: "e" was userConfirmed only in memory and is absent from the stored
    // copy, so the merge drops it.
    ASSERT_EQ(candidates.size(), 4u);
    EXPECT_EQ(candidates.at("a|/a|" + editor.bundleIdentifier + "|" + editor.path).state,
              State::userConfirmed);
    EXPECT_EQ(candidates.at("b|/b|" + viewer.bundleIdentifier + "|" + viewer.path).state, State::suggested);
    const auto& rejected = candidates.at("c|/c|" + editor.bundleIdentifier + "|" + editor.path);
    EXPECT_EQ(rejected.state, State::rejected);
    EXPECT_EQ(rejected.lastObservedAt, 30);
    EXPECT_EQ(rejected.firstObservedAt, 10);
    EXPECT_EQ(candidates.at("d|/d|" + viewer.bundleIdentifier + "|" + viewer.path).state, State::automatic);

    // The helper had editor in the stored copy and viewer in memory, so the merged entry keeps the
    // stored owner and provenance and becomes ambiguous.
    EXPECT_EQ(memory.observations.at("com.example.helper"),
              observation(editor, true, false, Provenance::verifiedContainment));
    // Observations present on only one side survive the merge.
    EXPECT_EQ(memory.observations.count("com.example.stored-only"), 1u);
    EXPECT_TRUE(memory.observations.at("com.example.memory-only").sawUnowned);
}

TEST(ObservedOwnerRegistry, MergingRespectsTheCaps) {
    ObservedOwnerRegistry stored;
    for (std::size_t i = 0; i < ObservedOwnerRegistry::capacity; ++i) {
        stored.record(seen(fmt::format("s{}", i), editor));
        stored.recordCandidate(candidate(editor, State::suggested, 1, fmt::format("s{}|/s", i)));
    }
    ObservedOwnerRegistry memory;
    memory.record(seen("m", editor));
    memory.recordCandidate(candidate(editor, State::suggested, 1, "m|/m"));
    // The stored copy already holds capacity entries in both maps, so memory's "m" entries find no
    // room. Both merged maps end at exactly capacity and "m" is gone from observations.
    memory.mergeIntoStored(stored);
    EXPECT_EQ(memory.observations.size(), ObservedOwnerRegistry::capacity);
    EXPECT_EQ(memory.ownershipCandidates.size(), ObservedOwnerRegistry::capacity);
    EXPECT_EQ(memory.observations.count("m"), 0u);
}

} // namespace
} // namespace halvern
