/*
 * Tests TrafficSourceIdentity: how ruleIdentifier picks the key that rules are matched against,
 * how isBlocked checks a RuleIdentifierSet against that key and a few special rules, and how
 * applyingTransportContext gives one background transfer daemon a service context. identity()
 * builds identities with an optional owner and context. Each test compares the results with rule
 * sets or expected copies.
 */
#include "shared/ownership/TrafficSourceIdentity.h"

#include <gtest/gtest.h>

namespace halvern {
namespace {

const ApplicationOwner editor{"com.example.editor", "/Applications/Editor.app"};

TrafficSourceIdentity identity(std::string signingIdentifier,
                               std::optional<ApplicationOwner> owner = std::nullopt,
                               std::optional<std::string> context = std::nullopt) {
    TrafficSourceIdentity made;
    made.signingIdentifier = std::move(signingIdentifier);
    made.owner = std::move(owner);
    made.serviceContextIdentifier = std::move(context);
    return made;
}

TEST(TrafficSourceIdentity, RuleIdentifierTakesContextThenServiceThenOwnerThenSigningIdentifier) {
    EXPECT_EQ(identity("com.example.helper", editor, "com.apple.cloudd").ruleIdentifier(),
              "com.apple.cloudd");
    // An empty context still wins over everything else, so what decides is whether a context is
    // present, not what it holds.
    EXPECT_EQ(identity("com.example.helper", editor, "").ruleIdentifier(), "");
    // For trustd the catalogue group wins over the owner. For nsurlsessiond the owner wins,
    // because that catalogue entry answers only when no owner is given.
    EXPECT_EQ(identity("com.apple.trustd", editor).ruleIdentifier(), "com.tovesmark.halvern.system.security");
    EXPECT_EQ(identity("com.apple.nsurlsessiond").ruleIdentifier(),
              "com.tovesmark.halvern.system.cloud-sync");
    EXPECT_EQ(identity("com.apple.nsurlsessiond", editor).ruleIdentifier(), "com.example.editor");
    EXPECT_EQ(identity("com.example.helper", editor).ruleIdentifier(), "com.example.editor");
    EXPECT_EQ(identity("com.example.helper").ruleIdentifier(), "com.example.helper");
    EXPECT_EQ(TrafficSourceIdentity::unidentified().ruleIdentifier(),
              "com.tovesmark.halvern.system.unidentified");
}

TEST(TrafficSourceIdentity, BlockDecision) {
    const auto owned = identity("com.example.helper", editor);
    const auto service = identity("com.apple.kbd");     // com.tovesmark.halvern.system.services
    const auto security = identity("com.apple.trustd"); // com.tovesmark.halvern.system.security
    const auto& unidentified = TrafficSourceIdentity::unidentified();
    const auto withContext = identity("com.example.helper", editor, "com.apple.cloudd");

    // Rules are matched against ruleIdentifier only. Entries starting with "halvern.allow:" are
    // exceptions that only lift deny-unknown. They never override the pause rule or a directly
    // listed key, and they never apply to the raw signing identifier of an owned process.
    struct Case {
        const char* name;
        const TrafficSourceIdentity& identity;
        RuleIdentifierSet rules;
        bool blocked;
    };
    // An unidentified source is blocked by an unrelated key such as an owner's. It is allowed when
    // deny-unknown comes with an exception for its group, even if system-unattributed is also
    // listed. system-unattributed alone blocks the unidentified and services groups but not other
    // groups.
    const Case cases[] = {
        {"empty set allows", unidentified, {}, false},
        {"pause blocks all",
         owned,
         {"com.tovesmark.halvern.all-traffic-pause", "halvern.allow:com.example.editor"},
         true},
        {"owner listed", owned, {"com.example.editor"}, true},
        {"signing identifier of an owned process is not its key", owned, {"com.example.helper"}, false},
        {"case-sensitive", owned, {"com.example.Editor"}, false},
        {"deny-unknown without exception", owned, {"com.tovesmark.halvern.deny-unknown"}, true},
        {"deny-unknown with its own key listed",
         owned,
         {"com.tovesmark.halvern.deny-unknown", "com.example.editor"},
         true},
        {"deny-unknown with exception",
         owned,
         {"com.tovesmark.halvern.deny-unknown", "halvern.allow:com.example.editor"},
         false},
        {"exception for the signing identifier does not help",
         owned,
         {"com.tovesmark.halvern.deny-unknown", "halvern.allow:com.example.helper"},
         true},
        {"exception for a service group",
         service,
         {"com.tovesmark.halvern.deny-unknown", "halvern.allow:com.tovesmark.halvern.system.services"},
         false},
        {"deny-unknown ignores system-unattributed",
         unidentified,
         {"com.tovesmark.halvern.deny-unknown", "com.tovesmark.halvern.system-unattributed",
          "halvern.allow:com.tovesmark.halvern.system.unidentified"},
         false},
        {"unattributed blocks unidentified",
         unidentified,
         {"com.tovesmark.halvern.system-unattributed"},
         true},
        {"unidentified group listed", unidentified, {"com.tovesmark.halvern.system.unidentified"}, true},
        {"unidentified refused under any rule", unidentified, {"com.example.editor"}, true},
        {"unattributed blocks the services group",
         service,
         {"com.tovesmark.halvern.system-unattributed"},
         true},
        {"unattributed leaves other groups", security, {"com.tovesmark.halvern.system-unattributed"}, false},
        {"other groups by name", security, {"com.tovesmark.halvern.system.security"}, true},
        {"context governs over a listed owner", withContext, {"com.example.editor"}, false},
        {"context listed", withContext, {"com.apple.cloudd"}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.identity.isBlocked(c.rules), c.blocked) << c.name;
    }
}

TEST(TrafficSourceIdentity, TransportContextMovesBackgroundTransfersToTheCloudService) {
    TrafficSourceIdentity daemon = identity("com.apple.nsurlsessiond");
    daemon.isVerifiedAppleService = true;
    daemon.executablePath = "/usr/libexec/nsurlsessiond";

    // The context is set only for a verified service with this signing identifier, no owner, and a
    // host counted as a dedicated endpoint. Every other field of the identity stays as it was.
    const auto moved = daemon.applyingTransportContext("p42-content.icloud.com");
    auto expected = daemon;
    expected.serviceContextIdentifier = "com.apple.cloudd";
    EXPECT_EQ(moved, expected);
    EXPECT_EQ(moved.ruleIdentifier(), "com.apple.cloudd");

    auto owned = daemon;
    owned.owner = editor;
    auto unverified = daemon;
    unverified.isVerifiedAppleService = false;
    auto other = daemon;
    other.signingIdentifier = "com.apple.trustd";
    // Having an owner, lacking verification or having another signing identifier each leaves the
    // identity untouched.
    for (const auto& unchanged : {owned, unverified, other}) {
        EXPECT_EQ(unchanged.applyingTransportContext("p42-content.icloud.com"), unchanged);
    }
    // No host, an unrelated host, or a host excluded from the dedicated endpoints also leaves it
    // untouched.
    EXPECT_EQ(daemon.applyingTransportContext(std::nullopt), daemon);
    EXPECT_EQ(daemon.applyingTransportContext("example.com"), daemon);
    EXPECT_EQ(daemon.applyingTransportContext("gateway.icloud.com"), daemon);
}

TEST(TrafficSourceIdentity, EqualityComparesEveryField) {
    auto a = identity("com.example.helper", editor);
    auto b = a;
    b.executablePath = "/opt/example/helper";
    EXPECT_NE(a, b);
    b = a;
    b.ownershipProvenance = OwnershipDecisionProvenance::verifiedContainment;
    EXPECT_NE(a, b);
    // unidentified() equals a plain identity whose signing identifier is the unidentified group,
    // with no other field set.
    EXPECT_EQ(TrafficSourceIdentity::unidentified(), identity("com.tovesmark.halvern.system.unidentified"));
}

} // namespace
} // namespace halvern
