/*
 * Drives a FilterHost through a scripted provider and a test clock. The tests check that flows
 * reach the provider only while it runs with settings that send them there. They also check that
 * every reporting flow gets one flow-closed report, that a paused flow times out, and that
 * statistics are held back to a frequency. Verdict calls made during a verdict, updates to open
 * flows only and how a stop finishes are covered too, along with how a NetworkRule matches a flow.
 * Time moves only through clock.advance, so the tests never sleep.
 */
#include "platform/dispatch/Clock.h"
#include "platform/netfilter/FilterHost.h"

#include <functional>
#include <gtest/gtest.h>
#include <mutex>

namespace halvern::netfilter {
namespace {

// A provider that hands every flow to itself, answers as the test says and keeps the reports it gets.
class ScriptedProvider : public FilterDataProvider {
public:
    // Set by each test. It is given the provider itself so that it can call back into the host,
    // such as resumeFlow, while a verdict is still being made.
    std::function<NewFlowVerdict(ScriptedProvider&, const FlowRef&)> decide;
    // When false, startFilter finishes with no settings, so the host runs but has no rule that
    // sends a flow to the provider.
    bool applyCatchAll = true;

    void startFilter(ErrorCompletion completion) override {
        if (!applyCatchAll) {
            completion(std::nullopt);
            return;
        }
        // A rule with an empty NetworkRule plus a filterData default sends every flow to
        // handleNewFlow.
        FilterSettings settings;
        settings.rules.push_back(FilterRule{NetworkRule{}, FilterAction::filterData});
        settings.defaultAction = FilterAction::filterData;
        applySettings(settings, std::move(completion));
    }
    // Counts every stop the host passes on. With completeStops false the completion is parked
    // until finishStops, which lets a test see what happens while a stop is unfinished.
    void stopFilter(StopReason, std::function<void()> completion) override {
        ++stops;
        if (completeStops) {
            completion();
        } else {
            pendingStops.push_back(std::move(completion));
        }
    }
    void finishStops() {
        // std::exchange empties pendingStops before any completion runs, so a completion that
        // parks a new stop adds it to a fresh list instead of the one being walked.
        for (const auto& completion : std::exchange(pendingStops, {})) {
            completion();
        }
    }
    NewFlowVerdict handleNewFlow(const FlowRef& flow) override { return decide(*this, flow); }
    void handleReport(const Report& report) override {
        // Reports may arrive off the test thread, so they are guarded. The test collects them only
        // after waitForReports.
        std::lock_guard lock(mutex);
        reports.push_back(report);
    }

    std::vector<Report> takeReports() {
        std::lock_guard lock(mutex);
        // Swapping the list out under the lock hands each report to the test exactly once.
        return std::exchange(reports, {});
    }

    int stops = 0;
    bool completeStops = true; // else each waits for finishStops()
    std::vector<std::function<void()>> pendingStops;

private:
    std::mutex mutex;
    std::vector<Report> reports;
};

// Asks for reports and the medium statistics frequency. The statistics test below expects this
// frequency to pass statistics at most once a second.
NewFlowVerdict reporting(NewFlowVerdict verdict) {
    verdict.setShouldReport(true);
    verdict.setStatisticsReportFrequency(ReportFrequency::medium);
    return verdict;
}

// With the defaults, the rule matches any direction and has no remote network. prefix applies only
// together with remote.
NetworkRule ruleFor(NetworkRuleProtocol protocol, TrafficDirection direction = TrafficDirection::any,
                    std::optional<HostEndpoint> remote = std::nullopt, std::uint32_t prefix = 0) {
    NetworkRule rule;
    rule.protocol = protocol;
    rule.direction = direction;
    rule.remoteNetwork = std::move(remote);
    rule.remotePrefix = prefix;
    return rule;
}

std::shared_ptr<SocketFlow> socketFlow(SocketProtocol protocol = SocketProtocol::tcp) {
    auto flow = std::make_shared<SocketFlow>();
    flow->identifier = Uuid::random();
    flow->socketProtocol = protocol;
    flow->remoteEndpoint = HostEndpoint{"93.184.216.34", "443"};
    return flow;
}

struct HostFixture : ::testing::Test {
    dispatch::TestClock clock;
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    // The factory hands out the fixture's provider, so the test can script it and read what the
    // host passed to it.
    std::shared_ptr<FilterHost> host = FilterHost::create([p = provider] { return p; });

    std::vector<Report> reports() {
        // Waiting first means every report the host has sent so far is in the provider's list
        // before it is taken.
        host->waitForReports();
        return provider->takeReports();
    }
};

TEST_F(HostFixture, FlowsReachTheProviderOnlyWhileItRunsWithSettingsThatSendThemToIt) {
    int seen = 0;
    provider->decide = [&](ScriptedProvider&, const FlowRef&) {
        ++seen;
        return reporting(NewFlowVerdict::dropVerdict());
    };
    // Before startFilter the host allows the flow itself, and seen stays 0.
    EXPECT_EQ(host->newFlow(socketFlow()), NewFlowVerdict::allowVerdict());

    provider->applyCatchAll = false;
    host->startFilter();
    EXPECT_TRUE(host->isRunning());
    // Running, but with no settings, the host still allows without asking the provider.
    EXPECT_EQ(host->newFlow(socketFlow()), NewFlowVerdict::allowVerdict()) << "no settings yet";

    FilterSettings settings;
    // The UDP drop rule comes first, so a UDP flow is dropped by the host and the provider is
    // never asked (seen stays 0). A TCP flow falls through to the catch-all and reaches decide.
    settings.rules.push_back(FilterRule{ruleFor(NetworkRuleProtocol::udp), FilterAction::drop});
    settings.rules.push_back(FilterRule{NetworkRule{}, FilterAction::filterData});
    host->applySettings(settings, {});
    EXPECT_EQ(host->newFlow(socketFlow(SocketProtocol::udp)), NewFlowVerdict::dropVerdict());
    EXPECT_EQ(seen, 0);
    // Only the kind is compared, because the provider's verdict also carries its report flags.
    EXPECT_EQ(host->newFlow(socketFlow()).kind, NewFlowVerdict::Kind::drop);
    EXPECT_EQ(seen, 1);

    host->stopFilter(StopReason::userInitiated);
    EXPECT_FALSE(host->isRunning());
    EXPECT_EQ(provider->stops, 1);
    std::optional<FilterError> refusal;
    // After a stop, applySettings refuses through its completion, and flows are allowed again
    // without reaching the provider.
    host->applySettings(settings, [&](std::optional<FilterError> error) { refusal = std::move(error); });
    ASSERT_TRUE(refusal.has_value()) << "settings for a stopped filter are not applied";
    EXPECT_EQ(refusal->localizedDescription, "The filter is not running");
    EXPECT_EQ(host->newFlow(socketFlow()), NewFlowVerdict::allowVerdict());
    EXPECT_EQ(seen, 1);
}

// Each way a reporting flow can end gives exactly one flow-closed report with its final counts.
TEST_F(HostFixture, EveryReportingFlowGetsExactlyOneFlowClosedReport) {
    // finalIn is the inbound count expected in the single flow-closed report. For a drop on
    // arrival it is 0 even though the driver later reports 9, and for the update case it is the
    // 300 seen before the drop, not the driver's later 900.
    struct Case {
        const char* name;
        NewFlowVerdict first;
        std::function<void(FilterHost&, const FlowRef&)> then;
        std::int64_t finalIn;
    };
    const auto closeAt = [](std::int64_t in) {
        return [in](FilterHost& host, const FlowRef& flow) {
            host.report(flow->identifier, ReportEvent::flowClosed, in, 7);
        };
    };
    const std::vector<Case> cases = {
        {"allowed, closed by the driver", reporting(NewFlowVerdict::allowVerdict()), closeAt(500), 500},
        {"dropped on arrival", reporting(NewFlowVerdict::dropVerdict()),
         [](FilterHost& host, const FlowRef& flow) {
             host.report(flow->identifier, ReportEvent::flowClosed, 9, 9);
         },
         0},
        {"allowed, then dropped by an update", reporting(NewFlowVerdict::allowVerdict()),
         [](FilterHost& host, const FlowRef& flow) {
             host.report(flow->identifier, ReportEvent::statistics, 300, 7);
             host.updateFlow(flow, DataVerdict::dropVerdict(), TrafficDirection::any);
             host.report(flow->identifier, ReportEvent::flowClosed, 900, 9);
         },
         300},
        {"paused, resumed with a drop", NewFlowVerdict::pauseVerdict(),
         [](FilterHost& host, const FlowRef& flow) {
             host.report(flow->identifier, ReportEvent::statistics, 40, 7);
             host.resumeFlow(flow, reporting(NewFlowVerdict::dropVerdict()));
         },
         40},
        {"paused, closed by the driver, then resumed", NewFlowVerdict::pauseVerdict(),
         [](FilterHost& host, const FlowRef& flow) {
             // The driver closes the paused flow first. The resume that comes after it must not
             // bring a second flow-closed report.
             host.report(flow->identifier, ReportEvent::flowClosed, 60, 7);
             host.resumeFlow(flow, reporting(NewFlowVerdict::allowVerdict()));
         },
         60},
    };
    host->startFilter();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider->decide = [&](ScriptedProvider&, const FlowRef&) { return c.first; };
        const auto flow = socketFlow();
        host->newFlow(flow);
        c.then(*host, flow);
        // Moving past pauseLimit times out any flow still paused and releases any statistics held
        // back, so the count below sees every report the case will ever produce.
        clock.advance(FilterHost::pauseLimit + 1);
        int closed = 0;
        for (const auto& report : reports()) {
            if (report.event == ReportEvent::flowClosed) {
                ++closed;
                EXPECT_EQ(report.flow->identifier, flow->identifier);
                EXPECT_EQ(report.bytesInboundCount, c.finalIn);
            }
        }
        EXPECT_EQ(closed, 1);
        // Each way of ending removes the flow from the host.
        EXPECT_EQ(host->flowCount(), 0u);
    }
}

TEST_F(HostFixture, AFlowPausedTooLongIsDroppedWithoutAReport) {
    host->startFilter();
    provider->decide = [](ScriptedProvider&, const FlowRef&) { return NewFlowVerdict::pauseVerdict(); };
    const auto flow = socketFlow();
    EXPECT_EQ(host->newFlow(flow).kind, NewFlowVerdict::Kind::pause);
    // pauseLimit - 0.5 is not yet past the limit. The next second brings the total to pauseLimit +
    // 0.5, which is.
    clock.advance(FilterHost::pauseLimit - 0.5);
    EXPECT_EQ(host->flowCount(), 1u);
    EXPECT_TRUE(host->takeEvents().empty());
    clock.advance(1);
    EXPECT_EQ(host->flowCount(), 0u);
    // At the timeout the host emits a resume event for the flow itself and forgets it.
    EXPECT_EQ(host->takeEvents(),
              (std::vector<VerdictChange>{{flow->identifier, VerdictChange::Kind::resume, true}}));
    // A resume that arrives after the timeout finds no flow, so it yields no event and no report.
    host->resumeFlow(flow, reporting(NewFlowVerdict::allowVerdict()));
    EXPECT_TRUE(host->takeEvents().empty()) << "a flow the host let go takes no verdict";
    EXPECT_TRUE(reports().empty());
}

TEST_F(HostFixture, StatisticsReachTheProviderAtMostOnceASecondWithTheLatestCounts) {
    host->startFilter();
    provider->decide = [](ScriptedProvider&, const FlowRef&) {
        return reporting(NewFlowVerdict::allowVerdict());
    };
    const auto flow = socketFlow();
    host->newFlow(flow);
    // At time 0 the first counts (100) pass at once. At 0.3 the counts 200 are held back. At 0.6
    // the counts 300 replace them, so only the 100 report is out so far.
    host->report(flow->identifier, ReportEvent::statistics, 100, 10);
    clock.advance(0.3);
    host->report(flow->identifier, ReportEvent::statistics, 200, 20);
    clock.advance(0.3);
    host->report(flow->identifier, ReportEvent::statistics, 300, 30);
    auto got = reports();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytesInboundCount, 100);

    // At 1.1, one second has passed since the report at 0, so the held 300/30 goes out as one
    // statistics report. The 200 is never sent.
    clock.advance(0.5);
    got = reports();
    ASSERT_EQ(got.size(), 1u) << "the held counts follow one second after the last report";
    EXPECT_EQ(got[0].event, ReportEvent::statistics);
    EXPECT_EQ(got[0].bytesInboundCount, 300);
    EXPECT_EQ(got[0].bytesOutboundCount, 30);

    clock.advance(5);
    // Five seconds later the same 300/30 comes in again, and the host sends nothing because the
    // counts have not changed.
    host->report(flow->identifier, ReportEvent::statistics, 300, 30);
    EXPECT_TRUE(reports().empty()) << "unchanged counts are not reported again";
}

TEST_F(HostFixture, VerdictCallsMadeWhileTheFirstVerdictIsMadeApplyAfterIt) {
    host->startFilter();
    provider->decide = [](ScriptedProvider& self, const FlowRef& flow) {
        // This resume happens inside handleNewFlow, before the pause verdict it refers to has been
        // returned. The host applies it after the pause, so the flow is resumed with a drop.
        self.resumeFlow(flow, reporting(NewFlowVerdict::dropVerdict()));
        return NewFlowVerdict::pauseVerdict();
    };
    const auto flow = socketFlow();
    EXPECT_EQ(host->newFlow(flow).kind, NewFlowVerdict::Kind::pause);
    EXPECT_EQ(host->takeEvents(),
              (std::vector<VerdictChange>{{flow->identifier, VerdictChange::Kind::resume, true}}));
    EXPECT_EQ(host->flowCount(), 0u);
    const auto got = reports();
    ASSERT_EQ(got.size(), 1u);
    // The drop closes the flow, so its one report is the flow-closed one.
    EXPECT_EQ(got[0].event, ReportEvent::flowClosed);
}

TEST_F(HostFixture, UpdatesApplyOnlyToOpenFlowsAndStopForgetsFlows) {
    host->startFilter();
    provider->decide = [](ScriptedProvider&, const FlowRef&) {
        return reporting(NewFlowVerdict::allowVerdict());
    };
    const auto open = socketFlow();
    host->newFlow(open);
    // An update to an open flow yields one update event. The resume on the next line adds nothing
    // because the flow is not paused.
    host->updateFlow(open, DataVerdict::allowVerdict(), TrafficDirection::any);
    host->resumeFlow(open, reporting(NewFlowVerdict::dropVerdict())); // not paused: ignored
    EXPECT_EQ(host->takeEvents(),
              (std::vector<VerdictChange>{{open->identifier, VerdictChange::Kind::update, false}}));
    EXPECT_EQ(host->flowCount(), 1u);

    host->stopFilter(StopReason::configurationDisabled);
    // Stopping forgets every flow, so a later driver report for one of them reaches no provider.
    host->report(open->identifier, ReportEvent::flowClosed, 5, 5);
    EXPECT_TRUE(reports().empty()) << "a stopped filter gets no reports";
    EXPECT_EQ(host->flowCount(), 0u);
}

// A stop hands the provider the counts it has not seen (a statistics report held back by the flow's
// frequency), and whoever stops the filter learns when the provider has finished stopping (for a provider
// that hands what it counted on, once that is done), also when the filter had stopped already.
TEST_F(HostFixture, AStopHandsOverTheLastCountsAndTellsWhenTheProviderHasFinished) {
    // Stops now wait for finishStops, so the test can observe a stop that the provider has not
    // finished.
    provider->completeStops = false;
    provider->decide = [](ScriptedProvider&, const FlowRef&) {
        return reporting(NewFlowVerdict::allowVerdict());
    };
    int stopped = 0;
    const auto count = [&stopped] { ++stopped; };
    // The filter never ran, so the completion runs at once.
    host->stopFilter(StopReason::userInitiated, count);
    EXPECT_EQ(stopped, 1) << "nothing to wait for";

    host->startFilter();
    const auto flow = socketFlow();
    host->newFlow(flow);
    host->report(flow->identifier, ReportEvent::statistics, 10, 1);
    // The second statistics report is held back by the frequency. The stop must hand it over,
    // which makes it the second report the provider gets.
    host->report(flow->identifier, ReportEvent::statistics, 20, 2);
    host->stopFilter(StopReason::userInitiated, count);
    const auto got = reports();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].event, ReportEvent::statistics);
    EXPECT_EQ(got[1].bytesInboundCount, 20) << "the counts held back for the frequency";
    EXPECT_EQ(provider->stops, 1);
    // Stopping an already stopped filter does not reach the provider again. Its completion waits
    // for the first stop to finish.
    host->stopFilter(StopReason::userInitiated, count);
    EXPECT_EQ(provider->stops, 1) << "stopped already";
    EXPECT_EQ(stopped, 1) << "the provider has not finished";
    provider->finishStops();
    // One completion came from the earlier stop of a filter that never ran; finishing the pending
    // stop runs the other two.
    EXPECT_EQ(stopped, 3) << "both learn it";
}

TEST(NetworkRuleTests, MatchesByDirectionProtocolAndPrefix) {
    const auto flow = socketFlow(SocketProtocol::tcp);
    flow->direction = TrafficDirection::outbound;
    struct Case {
        NetworkRule rule;
        bool matches;
    };
    const std::vector<Case> cases = {
        {NetworkRule{}, true},
        {ruleFor(NetworkRuleProtocol::any, TrafficDirection::inbound), false},
        {ruleFor(NetworkRuleProtocol::udp), false},
        {ruleFor(NetworkRuleProtocol::tcp, TrafficDirection::outbound, HostEndpoint{"93.184.0.0", "0"}, 16),
         true},
        {ruleFor(NetworkRuleProtocol::any, TrafficDirection::any, HostEndpoint{"93.185.0.0", "0"}, 16),
         false},
        {ruleFor(NetworkRuleProtocol::any, TrafficDirection::any, HostEndpoint{"::", "0"}, 0), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.rule.matches(*flow), c.matches);
    }
}

} // namespace
} // namespace halvern::netfilter
