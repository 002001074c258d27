/*
 * Drives the accounting tracker only through its public calls. A flow is first tracked, then
 * `record` feeds it cumulative byte counts, and `rebind` or `closeAll` release what was parked for
 * a flow still awaiting its identity. The helpers build shared identities, evidence and one fixed
 * connection context, and they reduce events to in/out pairs so that each expected result reads as
 * a small table. Further tests cover the pending capacity, the evidence made from an identity, and
 * how `minuteStart` rounds.
 */
#include "extension/provider/SourceEvidence.h"
#include "extension/provider/TrafficAccountingTracker.h"

#include <gtest/gtest.h>

namespace halvern {
namespace {

// Each call makes a new shared identity. Events are compared by identifier and evidence, never by
// pointer, so two calls with the same name stand for the same app.
IdentityRef identity(const std::string& signing) {
    TrafficSourceIdentity made;
    made.signingIdentifier = signing;
    return std::make_shared<const TrafficSourceIdentity>(made);
}

EvidenceRef shared(TrafficSourceEvidence evidence) {
    return std::make_shared<const TrafficSourceEvidence>(std::move(evidence));
}

// Every context has the same scope and process 42, so two contexts differ only in their network; a
// second network is how a test opens a new pending bucket inside the same minute.
TrafficConnectionContext context(std::optional<std::string> network = std::nullopt) {
    TrafficConnectionContext made;
    made.scope = TrafficNetworkScope::internet;
    made.processID = 42;
    made.networkID = std::move(network);
    return made;
}

// Only the byte increases are compared here; times, identities and connections are checked on
// their own.
struct Counts {
    std::int64_t in;
    std::int64_t out;
    friend bool operator==(const Counts&, const Counts&) = default;
};

std::vector<Counts> counts(const std::vector<TrafficAccountingEvent>& events) {
    std::vector<Counts> out;
    for (const auto& event : events) {
        out.push_back({event.inbound, event.outbound});
    }
    return out;
}

// Reports arrive one second apart, from 1001 on. 1500/200 after 1000/0 yields 500/200. The lower
// 1200/100 yields nothing and does not lower the baseline, so 1600/200 is charged 1600-1500 = 100
// and 200-200 = 0. A close without new bytes yields no event but ends the flow, so the later
// 9000/900 is ignored.
TEST(AccountingTrackerTests, CumulativeCountsOfAnIdentifiedFlowBecomeTheirIncreases) {
    struct Step {
        std::int64_t in;
        std::int64_t out;
        bool closed;
        std::vector<Counts> events;
    };
    const std::vector<Step> steps = {
        {1000, 0, false, {{1000, 0}}},  {1500, 200, false, {{500, 200}}},
        {1200, 100, false, {}},                                // lower counts add nothing
        {1600, 200, false, {{100, 0}}}, {1600, 200, true, {}}, // closing without new bytes
        {9000, 900, false, {}},                                // the flow is gone
    };
    TrafficAccountingTracker tracker;
    const Uuid flow = Uuid::random();
    const auto evidence = sourceEvidence(*identity("com.example.app"), tokenKinds::application);
    // A flow that comes with its identity is charged at once and never counts as awaiting.
    EXPECT_FALSE(tracker.track(flow, identity("com.example.app"), shared(evidence), context()));
    double now = 1000;
    for (const auto& step : steps) {
        now += 1;
        const auto events = tracker.record(flow, step.in, step.out, step.closed, now);
        EXPECT_EQ(counts(events), step.events) << "at " << step.in;
        for (const auto& event : events) {
            EXPECT_EQ(event.bundleIdentifier, "com.example.app");
            EXPECT_EQ(event.source, evidence);
            EXPECT_EQ(event.timestamp, now);
            // Every event of the flow carries the time its first bytes were counted.
            EXPECT_EQ(event.firstTimestamp, 1001.0);
        }
    }
    EXPECT_EQ(tracker.flowCount(), 0u);
}

// Minutes are cut to whole minutes: 6000.5, 6010 and 6020 fall in minute 6000, and 6061 falls in
// 6060. The buckets are (6000, plain) = 100/10 + 200/20 = 300/30, (6000, NET) = 50/0 and (6060,
// NET) = 10/0. Sorting by time puts them at 6010, 6020 and 6061.
TEST(AccountingTrackerTests, BytesOfAnAwaitingFlowAreParkedPerMinuteAndConnectionUntilRebound) {
    TrafficAccountingTracker tracker;
    const Uuid flow = Uuid::random();
    const auto pending = unresolvedEvidence(tokenKinds::process, unresolvedReasons::resolutionPending);
    ASSERT_TRUE(tracker.track(flow, nullptr, shared(pending), context()));
    EXPECT_TRUE(tracker.isAwaitingIdentity(flow));
    EXPECT_EQ(tracker.pendingCount(), 1);

    EXPECT_TRUE(tracker.record(flow, 100, 10, false, 6000.5).empty());
    EXPECT_TRUE(tracker.record(flow, 300, 30, false, 6010.0).empty()); // same minute, same context
    tracker.updateConnection(context("NET"), flow);
    EXPECT_TRUE(tracker.record(flow, 350, 30, false, 6020.0).empty()); // same minute, another context
    EXPECT_TRUE(tracker.record(flow, 360, 30, false, 6061.0).empty()); // next minute

    const auto settled = identity("com.example.app");
    const auto evidence = sourceEvidence(*settled, tokenKinds::process);
    auto events = tracker.rebind(flow, settled, shared(evidence));
    ASSERT_EQ(events.size(), 3u);
    std::sort(events.begin(), events.end(),
              [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
    EXPECT_EQ(counts(events), (std::vector<Counts>{{300, 30}, {50, 0}, {10, 0}}));
    EXPECT_EQ(events[0].timestamp, 6010.0) << "a bucket's time is its latest report";
    for (const auto& event : events) {
        EXPECT_EQ(event.bundleIdentifier, "com.example.app");
        EXPECT_EQ(event.source, evidence);
        EXPECT_EQ(event.firstTimestamp, 6000.5);
    }
    EXPECT_EQ(events[1].connection, context("NET"));
    EXPECT_FALSE(tracker.isAwaitingIdentity(flow));
    EXPECT_EQ(tracker.pendingCount(), 0);
    // The baseline kept through parking is 360, so after the rebind the report of 400 is charged
    // 40.
    EXPECT_TRUE(tracker.rebind(flow, settled, shared(evidence)).empty())
        << "only an awaiting flow is rebound";
    EXPECT_EQ(counts(tracker.record(flow, 400, 30, false, 6070)), (std::vector<Counts>{{40, 0}}));
}

// A closed flow that awaits its identity is not dropped: its parked bytes wait. The identified
// flow reported nothing, so `closeAll` yields only the abandoned flow's 80/8, charged to the
// unidentified identity with the reason that the provider stopped.
TEST(AccountingTrackerTests, AClosedAwaitingFlowWaitsForItsRebindOrTheStop) {
    const auto pending = unresolvedEvidence(tokenKinds::application, unresolvedReasons::resolutionPending);
    TrafficAccountingTracker tracker;
    const Uuid rebound = Uuid::random();
    const Uuid abandoned = Uuid::random();
    const Uuid identified = Uuid::random();
    tracker.track(rebound, nullptr, shared(pending), context());
    tracker.track(abandoned, nullptr, shared(pending), context());
    tracker.track(identified, identity("com.example.app"),
                  shared(sourceEvidence(*identity("com.example.app"), "process")), context());
    EXPECT_TRUE(tracker.record(rebound, 70, 7, true, 100).empty());
    EXPECT_TRUE(tracker.record(abandoned, 80, 8, true, 100).empty());
    // The report after the close is ignored, which is why the final event holds 80/8 and not 99/9.
    EXPECT_TRUE(tracker.record(abandoned, 99, 9, false, 101).empty()) << "nothing after the close";

    // Empty evidence is enough here, since only the released counts are checked.
    EXPECT_EQ(counts(tracker.rebind(rebound, identity("com.example.app"), shared({}))),
              (std::vector<Counts>{{70, 7}}));
    EXPECT_EQ(tracker.flowCount(), 2u) << "a closed flow leaves once rebound";

    const auto final = tracker.closeAll();
    ASSERT_EQ(final.size(), 1u);
    EXPECT_EQ(final[0].bundleIdentifier, "com.tovesmark.halvern.system.unidentified");
    EXPECT_EQ(counts(final), (std::vector<Counts>{{80, 8}}));
    EXPECT_EQ(final[0].source,
              unresolvedEvidence(tokenKinds::application, unresolvedReasons::providerStopped));
    EXPECT_EQ(tracker.flowCount(), 0u);
    EXPECT_EQ(tracker.pendingCount(), 0);
}

// With a capacity of 2, the third flow without an identity is refused waiting. It keeps the token
// kind of its pending evidence, but its reason becomes the pending capacity.
TEST(AccountingTrackerTests, FlowsBeyondThePendingCapacityAreCountedAsUnidentified) {
    TrafficAccountingTracker tracker(2);
    const auto pending = unresolvedEvidence(tokenKinds::process, unresolvedReasons::resolutionPending);
    EXPECT_TRUE(tracker.track(Uuid::random(), nullptr, shared(pending), context()));
    EXPECT_TRUE(tracker.track(Uuid::random(), nullptr, shared(pending), context()));
    const Uuid refused = Uuid::random();
    EXPECT_FALSE(tracker.track(refused, nullptr, shared(pending), context()));
    // Tracking the same flow again, even with an identity, changes nothing: its bytes still go to
    // the unidentified identity.
    EXPECT_FALSE(tracker.track(refused, identity("com.example.late"), shared(pending), context()))
        << "tracked once";
    const auto events = tracker.record(refused, 5, 0, false, 10);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].bundleIdentifier, "com.tovesmark.halvern.system.unidentified");
    EXPECT_EQ(events[0].source, unresolvedEvidence(tokenKinds::process, unresolvedReasons::pendingCapacity));
}

// The evidence copies the signing, owner and executable fields from the identity, and it writes
// the provenance and the token kind as strings. A daemon that has a service context gets a
// classification provenance, with no owner and no unresolved reason.
TEST(AccountingTrackerTests, SourceEvidenceOfAnIdentity) {
    TrafficSourceIdentity owned = *identity("com.example.helper");
    owned.owner = ApplicationOwner{"com.example.app", "/Applications/Example.app"};
    owned.ownershipProvenance = OwnershipDecisionProvenance::verifiedContainment;
    owned.executablePath = "/Applications/Example.app/Contents/MacOS/helper";
    TrafficSourceEvidence expected;
    expected.signingIdentifier = "com.example.helper";
    expected.ownerIdentifier = "com.example.app";
    expected.ownerPath = "/Applications/Example.app";
    expected.ownershipProvenance = "verifiedContainment";
    expected.tokenKind = "application";
    expected.executablePath = owned.executablePath;
    EXPECT_EQ(sourceEvidence(owned, tokenKinds::application), expected);

    TrafficSourceIdentity daemon = *identity("com.apple.nsurlsessiond");
    daemon.serviceContextIdentifier = "com.apple.cloudd";
    const auto evidence = sourceEvidence(daemon, tokenKinds::process);
    EXPECT_EQ(evidence.classificationProvenance, "verified-service-dedicated-icloud-endpoint");
    EXPECT_FALSE(evidence.ownerIdentifier);
    EXPECT_FALSE(evidence.unresolvedReason);
}

TEST(AccountingTrackerTests, MinuteStartCutsTowardsZero) {
    EXPECT_EQ(minuteStart(61.5), 60);
    EXPECT_EQ(minuteStart(119.9), 60);
    EXPECT_EQ(minuteStart(120.0), 120);
    // Cutting towards zero maps -61.5 to -60, not to -120.
    EXPECT_EQ(minuteStart(-61.5), -60);
}

} // namespace
} // namespace halvern
