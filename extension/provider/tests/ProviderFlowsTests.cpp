/*
 * Tests how the provider decides and attributes new socket flows: which audit token identifies a
 * flow, how a flow without a token is judged, how flows of one unknown token share a single
 * resolver lookup, and how long a cached identity decides without a lookup. Each test starts the
 * fixture, arms the fake resolver with answers or holds before opening the flow that triggers a
 * lookup, lets pending work settle, then checks lookup counts, verdict changes and delivered
 * events. changes() and delivered() drain what has accumulated, so cases call them to keep one
 * case's results out of the next.
 */
#include "extension/provider/tests/ProviderFixture.h"

#include <functional>

namespace halvern::testing {
namespace {

using Kind = netfilter::NewFlowVerdict::Kind;
using netfilter::VerdictChange;

using ProviderFlowsTests = ProviderFixture;

TEST_F(ProviderFlowsTests, TheApplicationTokenIdentifiesAFlowWhenUsableElseTheProcessToken) {
    start();
    struct Case {
        bool appUsable;
        bool hasApp;
        std::string kind;
    };
    const std::vector<Case> cases = {
        {false, true, "process"},
        {true, true, "application"},
        {false, false, "process"},
    };
    std::uint32_t pid = 500;
    for (const auto& c : cases) {
        // Without a usable application token the flow carries TokenBytes(31, 9), and the answer is
        // registered only for the token expected to be looked up.
        const auto app = c.appUsable ? auditToken(++pid) : TokenBytes(31, 9);
        const auto process = auditToken(++pid);
        const auto lookedUp = c.appUsable ? app : process;
        resolver.answer(lookedUp, appIdentity("com.example.app"));
        const auto flow = makeFlow(c.hasApp ? std::optional(app) : std::nullopt, process);
        open(flow);
        settle();
        // Exactly one lookup per case, on the token the case names, shows which token identifies
        // the flow.
        EXPECT_EQ(resolver.calls(lookedUp), 1);
        // The report carries 10 inbound and 1 outbound bytes and must yield a single event.
        report(flow, 10, 1, true);
        const auto events = delivered();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].source->tokenKind, c.kind);
        EXPECT_EQ(events[0].bundleIdentifier, "com.example.app");
        // pid holds the process token's number: case one gives 501, and case two gives 503 rather
        // than the application's 502, even though the application token identifies that flow.
        EXPECT_EQ(events[0].connection->processID, pid) << "the process fields come from the process token";
    }
}

TEST_F(ProviderFlowsTests, AFlowWithoutTokenIsJudgedAsUnidentified) {
    start();
    struct Case {
        std::vector<std::string> rules;
        Kind verdict;
    };
    // An empty rule set lets the flow through; any single rule drops it; deny-unknown is
    // overridden only by an allow entry naming the unidentified identity.
    const std::vector<Case> cases = {
        {{}, Kind::allow},
        {{"com.example.app"}, Kind::drop}, // what cannot be told is refused while any rule holds
        {{"com.tovesmark.halvern.system-unattributed"}, Kind::drop},
        {{"com.tovesmark.halvern.system.unidentified"}, Kind::drop},
        {{"com.tovesmark.halvern.all-traffic-pause"}, Kind::drop},
        {{"com.tovesmark.halvern.deny-unknown"}, Kind::drop},
        {{"com.tovesmark.halvern.deny-unknown", "halvern.allow:com.tovesmark.halvern.system.unidentified"},
         Kind::allow},
    };
    for (const auto& c : cases) {
        publish(c.rules);
        // Tokens of these sizes are judged as no token at all, as the expected
        // "missing-audit-token" reason shows.
        const auto flow = makeFlow(TokenBytes(31, 1), TokenBytes(33, 1));
        // The last rule is streamed so a failure names the case.
        EXPECT_EQ(open(flow), reportingVerdict(c.verdict)) << (c.rules.empty() ? "" : c.rules.back());
        report(flow, 7, 0, true);
        const auto events = delivered();
        // A dropped flow passes nothing, so its report delivers no event.
        ASSERT_EQ(events.size(), c.verdict == Kind::allow ? 1u : 0u);
        if (!events.empty()) {
            EXPECT_EQ(events[0].bundleIdentifier, "com.tovesmark.halvern.system.unidentified");
            EXPECT_EQ(events[0].source->unresolvedReason, "missing-audit-token");
            EXPECT_EQ(events[0].source->tokenKind, "none");
        }
    }
}

// The flows of an unknown token wait for one lookup: held while rules are in force, let through otherwise.
TEST_F(ProviderFlowsTests, FlowsOfAnUnknownTokenShareOneResolution) {
    start();
    struct Case {
        std::vector<std::string> rules;
        std::string identity;
        Kind first; // verdict on arrival
        std::optional<bool> resumedWithDrop;
        bool updatedWithDrop;
    };
    const std::vector<Case> cases = {
        {{"com.example.blocked"}, "com.example.blocked", Kind::pause, true, false},
        {{"com.example.blocked"}, "com.example.fine", Kind::pause, false, false},
        {{}, "com.example.fine", Kind::allow, std::nullopt, false},
    };
    std::uint32_t pid = 600;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identity);
        publish(c.rules);
        const auto token = auditToken(++pid);
        resolver.answer(token, appIdentity(c.identity));
        // Holding the lookup keeps the resolution pending while both flows arrive, which is what
        // lets them share it.
        resolver.hold(token);
        lookupsHeld = true;
        const auto first = makeFlow(token, token);
        const auto second = makeFlow(token, token);
        const auto arrival = c.first == Kind::pause ? netfilter::NewFlowVerdict::pauseVerdict()
                                                    : reportingVerdict(Kind::allow);
        EXPECT_EQ(open(first), arrival);
        EXPECT_EQ(open(second), arrival);
        // Only paused flows are counted: both while rules are in force, none when the flows were
        // let through.
        EXPECT_EQ(provider->snapshot().pausedFlows, c.first == Kind::pause ? 2u : 0u);
        resolver.release(token);
        lookupsHeld = false;
        settle();
        // Two flows of one token cost a single lookup.
        EXPECT_EQ(resolver.calls(token), 1);
        auto got = changes();
        // Paused flows are resumed, dropped only if the found identity is blocked; flows already
        // allowed on arrival get no change.
        if (c.resumedWithDrop) {
            ASSERT_EQ(got.size(), 2u);
            for (const auto& change : got) {
                EXPECT_EQ(change.kind, VerdictChange::Kind::resume);
                EXPECT_EQ(change.drop, *c.resumedWithDrop);
            }
        } else {
            EXPECT_TRUE(got.empty());
        }
        EXPECT_EQ(provider->snapshot().pausedFlows, 0u);
    }
}

// A process's flows are decided by its cached identity, without a lookup, only while the cache holds it; then
// the process is looked up again and its new identity judged.
TEST_F(ProviderFlowsTests, AProcessIsDecidedByItsCachedIdentityOnlyWhileTheCacheHoldsIt) {
    start();
    publish({"com.example.blocked"});
    struct Case {
        std::string name;
        std::function<void()> forget;
    };
    // Other processes are numbered from 5000, away from the tested tokens counted from 800.
    std::uint32_t others = 5000;
    const std::vector<Case> cases = {
        {"its lifetime ends", [&] { pass(AppProxyProvider::resolvedLifetime); }},
        {"the filter restarts",
         [&] {
             host->stopFilter(netfilter::StopReason::userInitiated);
             start();
         }},
        {"newer processes take its place",
         [&] {
             // Opening flows for identityCacheCapacity newer processes fills the cache so the
             // tested process is no longer held.
             for (std::int64_t i = 0; i < AppProxyProvider::identityCacheCapacity; ++i) {
                 const auto token = auditToken(++others);
                 resolver.answer(token, appIdentity("com.example.other"));
                 open(makeFlow(token, token));
             }
             settle();
             // Drains the verdict changes of those fillers so they do not show in the later check.
             changes();
         }},
    };
    std::uint32_t pid = 800;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto token = auditToken(++pid);
        resolver.answer(token, appIdentity("com.example.blocked"));
        // The first flow resolves and caches the blocked identity; settle and changes drain its
        // outcome.
        open(makeFlow(token, token));
        settle();
        changes();
        // Three more flows are dropped straight from the cache, with the single lookup counted
        // below.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(open(makeFlow(token, token)), reportingVerdict(Kind::drop));
        }
        EXPECT_EQ(resolver.calls(token), 1);

        c.forget();
        resolver.answer(token, appIdentity("com.example.fine"));
        const auto flow = makeFlow(token, token);
        // Once forgotten, the process needs a new lookup, so its flow is paused again.
        EXPECT_EQ(open(flow), netfilter::NewFlowVerdict::pauseVerdict());
        settle();
        EXPECT_EQ(resolver.calls(token), 2);
        // The second lookup answers with an identity no rule blocks, so the paused flow resumes
        // without drop.
        EXPECT_EQ(changes(),
                  (std::vector<VerdictChange>{{flow->identifier, VerdictChange::Kind::resume, false}}));
        // The new identity is now cached and allows at once.
        EXPECT_EQ(open(makeFlow(token, token)), reportingVerdict(Kind::allow));
    }
}

TEST_F(ProviderFlowsTests, ACachedIdentityIsDecidedAtOnceWithTheTransportContextOfItsOwnHost) {
    start();
    TrafficSourceIdentity daemon;
    daemon.signingIdentifier = "com.apple.nsurlsessiond";
    daemon.isVerifiedAppleService = true;
    const auto token = auditToken(700);
    resolver.answer(token, daemon);
    open(makeFlow(token, token));
    settle();
    // The daemon's identity is cached before this rule is published, so later flows are judged
    // from the cache under the new rule.
    publish({"com.apple.cloudd"});

    // The flow's own host name decides whether the rule applies: this host is dropped while the
    // other host below is allowed.
    EXPECT_EQ(open(makeFlow(token, token, "p42-content.icloud.com")), reportingVerdict(Kind::drop));
    const auto elsewhere = makeFlow(token, token, "downloads.example.com");
    EXPECT_EQ(open(elsewhere), reportingVerdict(Kind::allow));
    EXPECT_EQ(resolver.calls(token), 1);
    report(elsewhere, 100, 0);
    const auto events = delivered();
    ASSERT_EQ(events.size(), 1u);
    // Bytes of the allowed flow are charged to the system cloud-sync identity, not to the daemon's
    // signing identifier.
    EXPECT_EQ(events[0].bundleIdentifier, "com.tovesmark.halvern.system.cloud-sync");
}

} // namespace
} // namespace halvern::testing
