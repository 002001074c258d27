/*
 * Tests how reports become traffic events: byte counts are turned into deltas, the first-count
 * timestamp is kept, a host name learned late reattributes a flow, and reports the provider cannot
 * match are logged. Log output is captured by swapping in captureLog as the sink, which appends to
 * a global line buffer that linesWith searches; both lock logMutex. The sink is restored before
 * the assertions run.
 */
#include "extension/provider/tests/ProviderFixture.h"
#include "platform/log/Logger.h"

namespace halvern::testing {
namespace {

using Kind = netfilter::NewFlowVerdict::Kind;

std::mutex logMutex;
std::vector<std::string> logLines; // behind logMutex

// Keeps every line regardless of level.
void captureLog(Logger::Level, std::string_view line) {
    std::lock_guard lock(logMutex);
    logLines.emplace_back(line);
}

// Counts lines containing text anywhere, not only whole lines.
std::size_t linesWith(std::string_view text) {
    std::lock_guard lock(logMutex);
    return static_cast<std::size_t>(
        std::count_if(logLines.begin(), logLines.end(),
                      [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

using ProviderReportsTests = ProviderFixture;

TEST_F(ProviderReportsTests, ReportsOfAnIdentifiedFlowBecomeEventsAndItsCloseEmptiesTheTables) {
    start();
    const auto token = auditToken(900);
    resolver.answer(token, appIdentity("com.example.app"));
    // This first flow resolves and caches the identity, so the named flow below is allowed at
    // once.
    open(makeFlow(token, token));
    settle();
    const auto flow = makeFlow(token, token, "example.com");
    ASSERT_EQ(open(flow), reportingVerdict(Kind::allow));

    report(flow, 1000, 0);
    auto events = delivered();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].inbound, 1000);
    EXPECT_EQ(events[0].connection->hostname, "example.com");
    EXPECT_EQ(events[0].connection->scope, TrafficNetworkScope::internet);
    const double first = events[0].timestamp;

    // Advances the clock so later events carry timestamps that differ from the first.
    pass(1);
    report(flow, 1000, 0);
    // Counters are cumulative; a report equal to the last one carries no new bytes.
    EXPECT_TRUE(delivered().empty()) << "no growth, no event";

    pass(1);
    // Deltas from the cumulative counters: 1500 - 1000 = 500 inbound and 200 - 0 outbound.
    report(flow, 1500, 200, true);
    events = delivered();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].inbound, 500);
    EXPECT_EQ(events[0].outbound, 200);
    EXPECT_EQ(events[0].firstTimestamp, first) << "stamped with the time the flow's first bytes were counted";

    const auto snapshot = provider->snapshot();
    // The resolving flow from the start was never closed, so one entry remains in each table.
    EXPECT_EQ(snapshot.flowIdentities, 1u) << "only the first flow is still open";
    EXPECT_EQ(snapshot.flowAuditTokens, 1u);
    EXPECT_EQ(snapshot.activeSocketFlows, 1u);
    EXPECT_EQ(snapshot.trackedFlows, 1u);
}

TEST_F(ProviderReportsTests, BackgroundTransfersToADedicatedCloudEndpointAreChargedToTheCloudService) {
    start();
    TrafficSourceIdentity daemon;
    daemon.signingIdentifier = "com.apple.nsurlsessiond";
    daemon.isVerifiedAppleService = true;
    const auto token = auditToken(910);
    resolver.answer(token, daemon);
    // The host name becomes known only in later reports: a new flow object of the same identifier carries it.
    auto flow = std::make_shared<netfilter::SocketFlow>();
    flow->identifier = Uuid::random();
    flow->sourceAppAuditToken = token;
    flow->sourceProcessAuditToken = token;
    open(flow);
    settle();
    report(flow, 100, 0);
    auto events = delivered();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].bundleIdentifier, "com.tovesmark.halvern.system.cloud-sync");

    // Each copy keeps the identifier, so the provider treats it as the same flow with new fields.
    auto named = std::make_shared<netfilter::SocketFlow>(*flow);
    named->remoteHostname = "p42-content.icloud.com";
    provider->handleReport(netfilter::Report{named, netfilter::ReportEvent::statistics, 300, 0});
    auto renamed = std::make_shared<netfilter::SocketFlow>(*flow);
    renamed->remoteHostname = "downloads.example.com";
    provider->handleReport(netfilter::Report{renamed, netfilter::ReportEvent::statistics, 350, 0});
    events = delivered();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& event : events) {
        // Once the dedicated endpoint was seen, the later report naming another host is still
        // charged to the cloud service.
        EXPECT_EQ(event.bundleIdentifier, "com.apple.cloudd") << "the context is only ever added";
        EXPECT_EQ(event.source->classificationProvenance, "verified-service-dedicated-icloud-endpoint");
        EXPECT_EQ(event.source->tokenKind, "application");
    }
}

TEST_F(ProviderReportsTests, AReportWithoutAFlowOrOfAnotherKindIsLoggedEveryTime) {
    start();
    {
        // Clears lines left by earlier tests before capture begins.
        std::lock_guard lock(logMutex);
        logLines.clear();
    }
    const LogSink previous = setLogSink(captureLog);
    const auto flow = makeFlow(auditToken(920), auditToken(920));
    for (int i = 0; i < 30; ++i) {
        provider->handleReport(netfilter::Report{nullptr, netfilter::ReportEvent::statistics, 1, 1});
        // This flow was never opened, and dataDecision is not a statistics report; each of the two
        // calls logs, giving 30 × 2 = 60 lines with no suppression.
        provider->handleReport(netfilter::Report{flow, netfilter::ReportEvent::dataDecision, 1, 1});
    }
    setLogSink(previous);
    EXPECT_EQ(linesWith("Received a report without a tracked flow"), 60u);
    EXPECT_TRUE(delivered().empty());
}

} // namespace
} // namespace halvern::testing
