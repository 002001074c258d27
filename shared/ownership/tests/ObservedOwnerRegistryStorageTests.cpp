/*
 * Tests ObservedOwnerRegistry's shared storage and owner lookup: an unreadable document reads as
 * nothing until a store replaces it, a user decision written by another process between load and
 * store survives and is merged back, and an owner is given only for a user confirmation under the
 * process's canonical key.
 */
#include "shared/ownership/ObservedOwnerRegistry.h"
#include "platform/defaults/Defaults.h"
#include "platform/paths/Paths.h"
#include "tests/support/TemporaryRoot.h"

#include <gtest/gtest.h>

namespace halvern {
namespace {

using State = OwnershipCandidateState;

std::shared_ptr<defaults::Defaults> suite() {
    return defaults::Defaults::suite(paths::applicationGroupIdentifier);
}

// Every call describes the same process and owner, so calls that differ only in state or time
// share one candidate key; both observation times are `at`.
UniversalOwnershipCandidate candidate(State state, double at) {
    UniversalOwnershipCandidate made;
    made.processKey = "com.example.helper|/opt/example/helper";
    made.observedProcessIdentifier = "com.example.helper";
    made.observedExecutablePath = "/opt/example/helper";
    made.candidateOwner = {"com.example.editor", "/Applications/Editor.app"};
    made.confidencePercent = 64;
    made.signals = {OwnershipEvidenceSignal::matchingBundleIdentifierSegments};
    made.firstObservedAt = at;
    made.lastObservedAt = at;
    made.state = state;
    return made;
}

// Recording this adds an observation under the given signing identifier, as the storage test
// counts.
TrafficSourceIdentity owned(const std::string& signingIdentifier) {
    TrafficSourceIdentity identity;
    identity.signingIdentifier = signingIdentifier;
    identity.owner = ApplicationOwner{"com.example.editor", "/Applications/Editor.app"};
    identity.ownershipProvenance = OwnershipDecisionProvenance::verifiedContainment;
    return identity;
}

TEST(ObservedOwnerRegistryStorage, UnreadableDocumentsAreReplacedByTheEmptyRegistry) {
    testing::TemporaryRoot root;
    EXPECT_EQ(ObservedOwnerRegistry::readShared(), std::nullopt);
    EXPECT_EQ(ObservedOwnerRegistry::loadShared(), ObservedOwnerRegistry{});

    // One readable entry does not save the document: the second entry's flag holds text, and the
    // whole document is rejected rather than read in part.
    const std::string partlyBroken = R"({"observations":{"a":{"sawUnowned":true},"b":{"isAmbiguous":"no"}}})";
    ASSERT_TRUE(suite()->set(defaults::Data(partlyBroken.begin(), partlyBroken.end()),
                             ObservedOwnerRegistry::defaultsKey));
    EXPECT_EQ(ObservedOwnerRegistry::readShared(), std::nullopt);
    EXPECT_EQ(ObservedOwnerRegistry::loadShared(), ObservedOwnerRegistry{});

    // An empty object stored as a text value does not read as a registry either.
    ASSERT_TRUE(suite()->set(defaults::Value("{}"), ObservedOwnerRegistry::defaultsKey));
    EXPECT_EQ(ObservedOwnerRegistry::readShared(), std::nullopt);

    // The writer replaces what it cannot read.
    ObservedOwnerRegistry registry;
    registry.record(owned("com.example.helper"));
    ASSERT_TRUE(registry.storeShared());
    EXPECT_EQ(ObservedOwnerRegistry::loadShared(), registry);
}

TEST(ObservedOwnerRegistryStorage, UserDecisionsStoredMeanwhileSurviveTheNextWrite) {
    testing::TemporaryRoot root;
    ObservedOwnerRegistry extension = ObservedOwnerRegistry::loadShared();
    // The extension keeps this registry in memory across the app's write below.
    extension.recordCandidate(candidate(State::suggested, 100));
    ASSERT_TRUE(extension.storeShared());

    // The app stores the user's confirmation while the extension runs.
    auto app = ObservedOwnerRegistry::loadShared();
    // The registry holds one candidate, so the first entry is the one just stored; the changed
    // copy is written back.
    auto confirmed = app.ownershipCandidates.begin()->second;
    confirmed.state = State::userConfirmed;
    app.ownershipCandidates.begin()->second = confirmed;
    const auto appText = json::encode(app);
    // Written straight to the suite rather than through storeShared, so the extension's registry
    // in memory still holds the suggestion.
    ASSERT_TRUE(
        suite()->set(defaults::Data(appText->begin(), appText->end()), ObservedOwnerRegistry::defaultsKey));

    // The extension proposes the same candidate again and records a new observation.
    extension.recordCandidate(candidate(State::suggested, 200));
    extension.record(owned("com.example.other"));
    ASSERT_TRUE(extension.storeShared());

    const auto stored = ObservedOwnerRegistry::loadShared();
    // The store also updates the extension's own registry, which then equals what a fresh load
    // reads.
    EXPECT_EQ(stored, extension);
    ASSERT_EQ(stored.ownershipCandidates.size(), 1u);
    const auto& kept = stored.ownershipCandidates.begin()->second;
    // The merge keeps the stored state and first observation time and takes the later last
    // observation time from the newer proposal.
    EXPECT_EQ(kept.state, State::userConfirmed);
    EXPECT_EQ(kept.firstObservedAt, 100);
    EXPECT_EQ(kept.lastObservedAt, 200);
    EXPECT_EQ(stored.observations.count("com.example.other"), 1u);

    // And the extension now answers with the user's confirmation.
    const ProcessOwnershipEvidence evidence{"com.example.helper", "/opt/example/helper", std::nullopt, false,
                                            false};
    EXPECT_EQ(extension.confirmedOwner(evidence), kept.candidateOwner);
}

TEST(ObservedOwnerRegistry, ConfirmedOwnerNeedsTheUsersConfirmationForExactlyThisProcess) {
    testing::TemporaryRoot root;
    namespace fs = std::filesystem;
    const auto real = root.path() / "opt/example";
    fs::create_directories(real);
    fs::create_symlink(real, root.path() / "linked");
    const auto canonical = (real / "helper").string();

    // Each call gives its candidate its own owner bundle identifier, and so its own candidate key,
    // under the given process key and state.
    const auto confirmedFor = [](std::string processKey, State state, std::string owner) {
        auto made = candidate(state, 1);
        made.processKey = std::move(processKey);
        made.candidateOwner = {std::move(owner), "/Applications/" + made.candidateOwner.bundleIdentifier};
        return made;
    };
    ObservedOwnerRegistry registry;
    // Suggested, automatic and rejected candidates for the right process give no owner.
    registry.recordCandidate(
        confirmedFor("com.example.helper|" + canonical, State::suggested, "com.example.a"));
    registry.recordCandidate(
        confirmedFor("com.example.helper|" + canonical, State::automatic, "com.example.b"));
    registry.recordCandidate(
        confirmedFor("com.example.helper|" + canonical, State::rejected, "com.example.c"));
    // User-confirmed, but the signing identifier differs in case, so the process key does not
    // match.
    registry.recordCandidate(
        confirmedFor("com.example.Helper|" + canonical, State::userConfirmed, "com.example.d"));
    // User-confirmed, but keyed by the path through the symlink rather than the canonical one.
    registry.recordCandidate(confirmedFor("com.example.helper|" + (root.path() / "linked/helper").string(),
                                          State::userConfirmed, "com.example.e"));

    const ProcessOwnershipEvidence throughLink{"com.example.helper", root.path() / "linked/helper",
                                               std::nullopt, false, false};
    EXPECT_EQ(registry.confirmedOwner(throughLink), std::nullopt);

    registry.recordCandidate(
        confirmedFor("com.example.helper|" + canonical, State::userConfirmed, "com.example.f"));
    // Only the user-confirmed candidate keyed by the canonical path answers, though the evidence
    // names the linked path.
    const auto owner = registry.confirmedOwner(throughLink);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->bundleIdentifier, "com.example.f");
}

} // namespace
} // namespace halvern
