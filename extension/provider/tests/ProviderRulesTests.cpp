#include "extension/provider/tests/ProviderFixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace halvern::testing {
namespace {

using Kind = netfilter::NewFlowVerdict::Kind;
using netfilter::VerdictChange;

class ProviderRulesTests : public ProviderFixture {
protected:
    // A flow of an application whose identity the provider already knows.
    netfilter::FlowRef knownFlow(std::uint32_t pid, const std::string& signing) {
        const auto token = auditToken(pid);
        resolver.answer(token, appIdentity(signing));
        const auto flow = makeFlow(token, token);
        open(flow);
        settle();
        changes(); // its resumption, when it was held
        return flow;
    }
};

// Until the start's read ends nothing is decided: every new flow is held, and then judged by what the read
// brought (a read that failed brings nothing, and nothing is blocked). A flow whose identity is still being
// resolved then is decided by its resolution.
TEST_F(ProviderRulesTests, NewFlowsWaitForTheStartsReadAndAreJudgedByWhatItBrings) {
    struct Case {
        const char* read;
        std::optional<std::vector<std::string>> rules; // none: the read fails
    };
    const std::vector<Case> cases = {{"a rule set", std::vector<std::string>{"com.example.blocked"}},
                                     {"a failed read", std::nullopt}};
    std::uint32_t pid = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.read);
        if (c.rules) {
            helper.publish(*c.rules);
        } else {
            std::lock_guard lock(helper.mutex);
            helper.document.reset();
        }
        helper.holdReads = true;
        start();
        const auto blockedToken = auditToken(++pid);
        const auto otherToken = auditToken(++pid);
        const auto resolvingToken = auditToken(++pid);
        resolver.answer(blockedToken, appIdentity("com.example.blocked"));
        resolver.answer(otherToken, appIdentity("com.example.other"));
        const auto blocked = makeFlow(blockedToken, blockedToken);
        const auto other = makeFlow(otherToken, otherToken);
        const auto tokenless = makeFlow(std::nullopt, std::nullopt);
        for (const auto& flow : {blocked, other, tokenless}) {
            EXPECT_EQ(open(flow), netfilter::NewFlowVerdict::pauseVerdict());
        }
        settle(); // their identities are known now
        EXPECT_EQ(open(makeFlow(blockedToken, blockedToken)), netfilter::NewFlowVerdict::pauseVerdict())
            << "a known identity waits too";
        resolver.answer(resolvingToken, appIdentity("com.example.blocked"));
        resolver.hold(resolvingToken);
        lookupsHeld = true;
        const auto resolving = makeFlow(resolvingToken, resolvingToken);
        EXPECT_EQ(open(resolving), netfilter::NewFlowVerdict::pauseVerdict());
        settle();
        EXPECT_TRUE(changes().empty()) << "nothing decided before the read ends";

        helper.answerHeldReads();
        helper.holdReads = false;
        settle();
        const bool blocks = c.rules.has_value();
        const auto decided = changes();
        EXPECT_EQ(decided.size(), 4u) << "all but the one whose identity is still being resolved";
        struct Expected {
            const char* flow;
            const netfilter::FlowRef& held;
            bool dropped;
        };
        // Unidentified, the flow without a token is refused while any rule holds.
        for (const auto& [name, held, dropped] : {Expected{"blocked", blocked, blocks},
                                                 Expected{"other", other, false},
                                                 Expected{"without a token", tokenless, blocks}}) {
            EXPECT_NE(std::find(decided.begin(), decided.end(),
                                VerdictChange{held->identifier, VerdictChange::Kind::resume, dropped}),
                      decided.end())
                << name;
        }
        EXPECT_EQ(open(makeFlow(blockedToken, blockedToken)),
                  reportingVerdict(blocks ? Kind::drop : Kind::allow))
            << "decided at once from now on";

        resolver.release(resolvingToken);
        lookupsHeld = false;
        settle();
        EXPECT_EQ(changes(),
                  (std::vector<VerdictChange>{{resolving->identifier, VerdictChange::Kind::resume, blocks}}));
        host->stopFilter(netfilter::StopReason::userInitiated);
        settle();
    }
}

TEST_F(ProviderRulesTests, LaterSetsDropTheOpenFlowsTheyBlock) {
    start();
    const auto other = knownFlow(11, "com.example.other");
    publish({"com.example.other"});
    EXPECT_EQ(changes(),
              (std::vector<VerdictChange>{{other->identifier, VerdictChange::Kind::update, true}}));
    const auto later = knownFlow(10, "com.example.blocked");

    publish({"com.example.other"});
    pass(AppProxyProvider::pollInterval * 3);
    EXPECT_TRUE(changes().empty()) << "an unchanged set drops nothing";
    publish({"com.example.blocked", "com.example.other"});
    EXPECT_EQ(changes(),
              (std::vector<VerdictChange>{{later->identifier, VerdictChange::Kind::update, true}}));
}

// A poll names the revision of the document in force; the helper's word that it still serves it brings no
// document, applies nothing and keeps the rules in force. A new publication, or the same one served again by
// a restarted helper, comes as a whole document; a restarted filter names nothing, since its rules went with
// the stop.
TEST_F(ProviderRulesTests, APollAnsweredUnchangedKeepsTheRulesAndADocumentAfterItIsApplied) {
    start();
    publish({"com.example.blocked"});
    knownFlow(20, "com.example.blocked");
    EXPECT_EQ(open(makeFlow(auditToken(20), auditToken(20))), reportingVerdict(Kind::drop));
    const auto counts = [&] {
        std::lock_guard lock(helper.mutex);
        return std::pair(helper.documentsSent, helper.unchangedAnswers);
    };

    const auto installed = host->rulesGeneration();
    const auto [documents, unchanged] = counts();
    for (int poll = 0; poll < 3; ++poll) {
        pass(AppProxyProvider::pollInterval);
    }
    EXPECT_EQ(counts().first, documents) << "no document while the rules stand";
    EXPECT_GT(counts().second, unchanged);
    EXPECT_EQ(host->rulesGeneration(), installed) << "nothing applied";
    EXPECT_TRUE(provider->snapshot().liveBlockedIdentifiers.contains("com.example.blocked"));
    EXPECT_EQ(open(makeFlow(auditToken(20), auditToken(20))), reportingVerdict(Kind::drop));
    EXPECT_TRUE(changes().empty());

    publish({"com.example.other"});
    EXPECT_EQ(provider->snapshot().liveBlockedIdentifiers, RuleIdentifierSet{"com.example.other"});
    EXPECT_EQ(open(makeFlow(auditToken(20), auditToken(20))), reportingVerdict(Kind::allow));

    // The same rules under a new served revision: one document, then unchanged again.
    helper.restart();
    const auto [documentsBefore, unchangedBefore] = counts();
    pass(AppProxyProvider::pollInterval);
    pass(AppProxyProvider::pollInterval);
    EXPECT_EQ(counts().first, documentsBefore + 1);
    EXPECT_GT(counts().second, unchangedBefore);
    EXPECT_EQ(provider->snapshot().liveBlockedIdentifiers, RuleIdentifierSet{"com.example.other"});

    host->stopFilter(netfilter::StopReason::userInitiated);
    start();
    {
        std::lock_guard lock(helper.mutex);
        EXPECT_EQ(helper.lastNamedRevision, "") << "the start's read names no revision";
    }
    EXPECT_EQ(provider->snapshot().liveBlockedIdentifiers, RuleIdentifierSet{"com.example.other"});
}

TEST_F(ProviderRulesTests, UnacceptableRepliesChangeNothing) {
    start();
    const auto valid = [](std::vector<std::string> blocked, std::int64_t version = 2) {
        TrafficAccessRules rules;
        rules.schemaVersion = version;
        rules.revision = Uuid::random();
        rules.blockedIdentifiers = std::move(blocked);
        return *json::encode(rules);
    };
    // A document of exactly the largest size, padded with a member the provider does not read.
    const auto sized = [&](std::size_t size, const std::string& blocked) {
        std::string text = valid({blocked});
        text.pop_back();
        text += R"(,"padding":")";
        text += std::string(size - text.size() - 2, 'x');
        text += "\"}";
        return text;
    };
    struct Case {
        std::optional<std::string> document;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {std::nullopt, false},
        {"{", false},
        {valid({"com.example.v1"}, 1), false},
        {valid({"com.example.v3"}, 3), false},
        {R"({"schemaVersion":2,"revision":"nope","blockedIdentifiers":[],"historyPolicy":{"recordsDomains":true,"retentionDays":7}})",
         false},
        {sized(AppProxyProvider::largestRulesReply + 1, "com.example.large"), false},
        {sized(AppProxyProvider::largestRulesReply, "com.example.exact"), true},
        {valid({"com.example.twice", "com.example.twice"}), true},
    };
    for (const auto& c : cases) {
        const auto before = provider->snapshot().liveBlockedIdentifiers;
        {
            std::lock_guard lock(helper.mutex);
            helper.document = c.document;
        }
        pass(AppProxyProvider::pollInterval);
        const auto after = provider->snapshot().liveBlockedIdentifiers;
        EXPECT_EQ(after != before, c.accepted) << c.document.value_or("nil").substr(0, 80);
        EXPECT_LE(after.size(), 1u);
    }
}

TEST_F(ProviderRulesTests, AValidPolicyReplacesTheProvidersAndAnInvalidOneIsIgnored) {
    start();
    TrafficHistoryPolicy quiet;
    quiet.recordsDomains = false;
    quiet.retentionDays = 30;
    publish({"com.example.a"}, quiet);
    EXPECT_EQ(provider->snapshot().historyPolicy, quiet);
    TrafficHistoryPolicy invalid;
    invalid.retentionDays = 14;
    publish({"com.example.b"}, invalid);
    const auto taken = provider->snapshot();
    EXPECT_EQ(taken.historyPolicy, quiet);
    EXPECT_TRUE(taken.liveBlockedIdentifiers.contains("com.example.b")) << "the set still applies";
}

TEST_F(ProviderRulesTests, AReplyToAReadStartedBeforeTheStopIsDropped) {
    start();
    helper.holdReads = true;
    helper.publish({"com.example.stale"});
    const std::string stale = *helper.document;
    pass(AppProxyProvider::pollInterval);
    ASSERT_TRUE(provider->snapshot().ruleReadInProgress);
    host->stopFilter(netfilter::StopReason::userInitiated);

    std::vector<bridge::RulesAnswerReply> beforeStop;
    {
        std::lock_guard lock(helper.mutex);
        beforeStop = std::exchange(helper.heldReads, {});
        helper.namedRevisions.clear();
        helper.holdReads = false;
        helper.document.reset(); // the restarted filter's own read finds no helper
    }
    start();
    for (auto& reply : beforeStop) {
        reply(bridge::RulesAnswer{false, std::vector<std::uint8_t>(stale.begin(), stale.end())});
    }
    settle();
    EXPECT_TRUE(provider->snapshot().liveBlockedIdentifiers.empty());

    helper.publish({"com.example.fresh"});
    pass(AppProxyProvider::pollInterval);
    EXPECT_TRUE(provider->snapshot().liveBlockedIdentifiers.contains("com.example.fresh"));
}

TEST_F(ProviderRulesTests, TheDropPassLeavesFlowsWaitingForTheirIdentityToTheirResolution) {
    start();
    publish({"com.example.unrelated"});
    struct Case {
        std::string identity;
        bool dropped;
    };
    const std::vector<Case> cases = {{"com.example.allowed", false}, {"com.example.blocked", true}};
    std::uint32_t pid = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identity);
        publish({});
        const auto token = auditToken(++pid);
        resolver.answer(token, appIdentity(c.identity));
        resolver.hold(token);
        lookupsHeld = true;
        const auto flow = makeFlow(token, token);
        EXPECT_EQ(open(flow), reportingVerdict(Kind::allow)) << "nothing blocked: let through at once";
        // Deny-unknown blocks the still unidentified flow; the drop pass must leave it to its resolution.
        publish({"com.tovesmark.halvern.deny-unknown", "halvern.allow:com.example.allowed"});
        EXPECT_TRUE(changes().empty());
        resolver.release(token);
        lookupsHeld = false;
        settle();
        const auto expected =
            c.dropped ? std::vector<VerdictChange>{{flow->identifier, VerdictChange::Kind::update, true}}
                      : std::vector<VerdictChange>{};
        EXPECT_EQ(changes(), expected);
    }
}

// Flows of known applications arrive on four threads while a set that blocks them comes and goes. A flow
// decided while no set arrived is judged by the set in force, and every flow let through is dropped by the
// last set, which blocks them all, however its verdict and the arrival of a set interleaved.
TEST_F(ProviderRulesTests, EveryFlowLetThroughWhileSetsChangeIsDroppedByTheLastSet) {
    start();
    constexpr std::uint32_t callers = 4;
    for (std::uint32_t caller = 0; caller < callers; ++caller) {
        knownFlow(30 + caller, "com.example.app");
    }
    std::vector<std::vector<std::string>> sets;
    for (int round = 0; round < 5; ++round) {
        sets.push_back({"com.example.app"});
        sets.push_back({});
    }
    sets.push_back({"com.example.app"});

    // The host counts the sets the provider installs, from within the block that installs each: a flow that
    // sees the same count before and after its verdict was decided while that set was in force.
    const std::uint64_t first = host->rulesGeneration();
    const auto blockedUnder = [&](std::uint64_t generation) {
        return generation > first && !sets[generation - first - 1].empty();
    };
    struct Decided {
        Uuid flow;
        bool allowed = false;
        std::uint64_t before = 0;
        std::uint64_t after = 0;
    };
    std::atomic<bool> done{false};
    std::vector<std::atomic<std::size_t>> counts(callers);
    std::vector<std::vector<Decided>> decided(callers);
    std::vector<std::thread> threads;
    for (std::uint32_t caller = 0; caller < callers; ++caller) {
        threads.emplace_back([&, caller] {
            const auto token = auditToken(30 + caller);
            while (!done) {
                const auto flow = makeFlow(token, token);
                Decided made{flow->identifier};
                made.before = host->rulesGeneration();
                made.allowed = open(flow) == reportingVerdict(Kind::allow);
                made.after = host->rulesGeneration();
                decided[caller].push_back(made);
                ++counts[caller];
                std::this_thread::sleep_for(std::chrono::microseconds(100)); // a few thousand flows in all
            }
        });
    }
    std::vector<VerdictChange> changed;
    const auto takeChanges = [&] {
        auto taken = changes(); // taken often, so that the host keeps every one
        changed.insert(changed.end(), taken.begin(), taken.end());
    };
    // Each set arrives while every thread brings flows, and stays while each brings a few more.
    for (std::size_t index = 0; index < sets.size(); ++index) {
        helper.publish(sets[index]);
        clock.advance(AppProxyProvider::pollInterval);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (host->rulesGeneration() < first + index + 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(host->rulesGeneration(), first + index + 1) << "set " << index << " installed";
        for (auto& count : counts) {
            for (const std::size_t before = count;
                 count < before + 20 && std::chrono::steady_clock::now() < deadline;) {
                std::this_thread::yield();
            }
        }
        takeChanges();
    }
    done = true;
    for (auto& thread : threads) {
        thread.join();
    }
    settle();
    takeChanges();

    std::unordered_set<Uuid, FlowIdentifierHash> dropped;
    for (const auto& change : changed) {
        if (change.kind == VerdictChange::Kind::update && change.drop) {
            dropped.insert(change.flow);
        }
    }
    for (const auto& flows : decided) {
        for (const auto& flow : flows) {
            if (flow.before == flow.after) {
                ASSERT_EQ(flow.allowed, !blockedUnder(flow.before))
                    << flow.flow.text() << " under set " << flow.before - first;
            }
            if (flow.allowed) {
                ASSERT_TRUE(dropped.contains(flow.flow)) << flow.flow.text();
            }
        }
    }
}

TEST_F(ProviderRulesTests, StopClosesTheTrackerAndEmptiesTheTablesAndThePoll) {
    start();
    const auto token = auditToken(7);
    resolver.hold(token);
    lookupsHeld = true;
    const auto flow = makeFlow(std::nullopt, token);
    open(flow);
    report(flow, 1500, 20);
    settle();
    host->stopFilter(netfilter::StopReason::userInitiated);
    const auto snapshot = provider->snapshot();
    EXPECT_EQ(snapshot.flowIdentities + snapshot.flowAuditTokens + snapshot.activeSocketFlows +
                  snapshot.pausedFlows + snapshot.pendingResolutions + snapshot.trackedFlows +
                  snapshot.cachedIdentities,
              0u);
    resolver.release(token);
    lookupsHeld = false;
    const auto events = delivered();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].bundleIdentifier, "com.tovesmark.halvern.system.unidentified");
    EXPECT_EQ(events[0].inbound, 1500);
    EXPECT_EQ(events[0].source->unresolvedReason, "provider-stopped");
    EXPECT_EQ(events[0].source->tokenKind, "process");

    const int reads = helper.reads;
    pass(1);
    EXPECT_EQ(helper.reads, reads) << "no poll after the stop";
}

} // namespace
} // namespace halvern::testing
