/*
 * Tests the coordinator's speed test end to end against a local HTTP server. The fixture points
 * the speed-test base URL and the connection-check URL at that server, answers each path with a
 * response the test can replace, and records every state the coordinator signals. A run is
 * expected to do a one-byte route check, two downloads and two uploads, then report a result. The
 * tests check the order of states, the requests the server saw, the texts in two languages, an
 * empty service setting, failure at a step and cancellation at each step. They wait by pumping the
 * Qt event loop until a condition holds.
 */
#include "app/live-monitor/model/LiveMonitorEndpoints.h"
#include "app/live-monitor/model/tests/LiveMonitorTestSupport.h"
#include "app/localization/L10n.h"
#include "app/platform/test-support/QtTestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace halvern {
namespace {

using testing::CoordinatorFixture;
using testing::LocalHttpServer;
using Kind = SpeedTestState::Kind;
using Step = NetworkReachabilityProbe::SpeedTestRun::Step;

// A speed-test service on the test's server. Each path's answer can be changed by the test.
struct SpeedTestFixture : CoordinatorFixture {
    // English is set first because the tests compare against English strings, and the language
    // lives in shared state.
    SpeedTestFixture() {
        L10n::State::shared().setLanguage(HalvernLanguage::english);
        // The base URL is the server's root, so the service's /__down and /__up paths reach
        // answer() below.
        settings.set(LiveMonitorEndpoints::speedTestBaseURLKey, server.url("/").toString().toStdString());
        // The connection check that every run starts goes to the same server.
        settings.set(LiveMonitorEndpoints::referenceURLsKey,
                     defaults::Value(bundles::Array{server.url("/check").toString().toStdString()}));
        // Connecting here, before any test code runs, makes sure the first signalled state
        // (preparing) is recorded.
        connect();
    }

    void connect() {
        // The coordinator is also the context object, so the connection ends when the coordinator
        // goes; each signal appends the state as it is at that moment.
        QObject::connect(coordinator.get(), &LiveMonitorCoordinator::speedTestStateChanged, coordinator.get(),
                         [this] { states.push_back(coordinator->speedTestState()); });
    }

    // Picks the response by path and query. A /__down with bytes=1 is the route check, a /__down
    // carrying stream=1 gets secondDownload, any other /__down gets download, and /__up gets
    // upload. Every other path, such as the /check connection URL, gets an empty 204.
    LocalHttpServer::Response answer(const LocalHttpServer::Request& request) {
        // This test must come before the plain /__down test, or the route check would get a full
        // download.
        if (request.path == "/__down" && request.query.queryItemValue("bytes") == "1") {
            return route;
        }
        if (request.path == "/__down") {
            return request.query.queryItemValue("stream") == "1" ? secondDownload : download;
        }
        if (request.path == "/__up") {
            return upload;
        }
        return {204};
    }

    // Filters the server's request log by path and keeps the log's order, which the tests index
    // into (the route check is the first /__down).
    std::vector<LocalHttpServer::Request> requestsTo(const QString& path) const {
        std::vector<LocalHttpServer::Request> found;
        for (const auto& request : server.requests()) {
            if (request.path == path) {
                found.push_back(request);
            }
        }
        return found;
    }

    // The result is what callers ASSERT on, so a run that never ends fails the test instead of
    // leaving it waiting.
    bool waitUntilNotRunning() {
        return testing::processEventsUntil([&] { return !coordinator->speedTestState().isRunning(); });
    }

    // Each response is a status and a body size: the route check gets one byte, each download
    // 400,000 bytes, and an upload is accepted with an empty body.
    LocalHttpServer::Response route{200, 1};
    LocalHttpServer::Response download{200, 400'000};
    LocalHttpServer::Response secondDownload{200, 400'000};
    LocalHttpServer::Response upload{200, 0};
    // The server is declared after the responses its handler reads through answer(), so it is
    // built after them and destroyed before them.
    LocalHttpServer server{[this](const auto& request) { return answer(request); }};
    std::vector<SpeedTestState> states;
};

TEST(SpeedTestTest, ARunChecksTheRouteThenDownloadsThenUploadsAndEndsWithTheRates) {
    SpeedTestFixture f;
    auto& coordinator = *f.coordinator;
    // Before any run, the status text describes the idle test.
    EXPECT_EQ(coordinator.speedTestStatusText().toStdString(), "Loads connection · up to 125 MB");
    // Starting sets preparing at once and also starts a connection check, which is why the
    // connection status reads checking.
    coordinator.startSpeedTest();
    EXPECT_EQ(coordinator.speedTestState(), SpeedTestState::preparing());
    EXPECT_EQ(coordinator.connectionStatus(), LiveConnectionStatus::checking());
    // Starting again while running changes nothing.
    coordinator.startSpeedTest();
    ASSERT_TRUE(f.waitUntilNotRunning());

    // At least preparing, measuring(0), one further measuring state and the result.
    ASSERT_GE(f.states.size(), 4u);
    EXPECT_EQ(f.states[0], SpeedTestState::preparing());
    EXPECT_EQ(f.states[1], SpeedTestState::measuring(0));
    EXPECT_EQ(f.states.back().kind, Kind::result);
    int last = 0;
    bool reachedUpload = false;
    // Every state between the first and the last must be measuring, with progress that never goes
    // down.
    for (std::size_t i = 1; i + 1 < f.states.size(); ++i) {
        ASSERT_EQ(f.states[i].kind, Kind::measuring);
        EXPECT_GE(f.states[i].progress, last);
        last = f.states[i].progress;
        // Progress above 80 is taken to mean the run got as far as the upload.
        reachedUpload = reachedUpload || last > 80;
    }
    EXPECT_EQ(last, 100);
    EXPECT_TRUE(reachedUpload);
    EXPECT_EQ(coordinator.runningSpeedTest(), nullptr);
    // Each download carries its own nonce; the uploads are alike.
    const auto downloads = f.requestsTo("/__down");
    // The route check plus two downloads.
    ASSERT_EQ(downloads.size(), 3u);
    EXPECT_EQ(downloads[0].query.queryItemValue("bytes"), "1");
    EXPECT_NE(downloads[1].query.queryItemValue("nonce"), downloads[2].query.queryItemValue("nonce"));
    EXPECT_EQ(downloads[1].query.queryItemValue("nonce").size(), 36);
    EXPECT_EQ(downloads[1].headers.value("cache-control"), "no-cache");
    const auto uploads = f.requestsTo("/__up");
    ASSERT_EQ(uploads.size(), 2u);
    // Each upload carries a 100,000-byte body.
    EXPECT_EQ(uploads[0].bodyBytes, 100'000);
    // The texts name the configured service.
    EXPECT_EQ(coordinator.speedTestStatusText().toStdString(), "Measured on current route via 127.0.0.1");
    EXPECT_TRUE(coordinator.speedTestResultText().startsWith("↓ "));
    // The result keeps naming the service it was measured against.
    f.settings.set(LiveMonitorEndpoints::speedTestBaseURLKey, "https://speed.example.net");
    // The service name follows the new setting at once, but the status text still names the host
    // the result was measured against.
    EXPECT_EQ(coordinator.speedTestServiceName(), "speed.example.net");
    EXPECT_EQ(coordinator.speedTestStatusText().toStdString(), "Measured on current route via 127.0.0.1");
}

TEST(SpeedTestTest, RatesAreBytesOverTheMeasuredTimeAndTheTextsNameTheService) {
    // 100,000,000 bytes over 8 s gives 12,500,000 B/s down, and 25,000,000 over 5 s gives
    // 5,000,000 B/s up.
    const auto result = NetworkReachabilityProbe::speedTestResult(100'000'000, 8.0, 25'000'000, 5.0);
    EXPECT_EQ(result, SpeedTestState::result(12'500'000, 5'000'000));
    L10n::State::shared().setLanguage(HalvernLanguage::english);
    EXPECT_EQ(result.statusText("Cloudflare"), "Measured on current route via Cloudflare");
    EXPECT_EQ(result.resultText(), "↓ 12.50 MB/s   ↑ 5.00 MB/s");
    EXPECT_EQ(SpeedTestState::measuring(42).statusText("Cloudflare"), "Loading connection via Cloudflare (42%)");
    EXPECT_EQ(SpeedTestState::failed().resultText(), std::nullopt);
    // No measured time divides by a hundredth of a second.
    EXPECT_EQ(NetworkReachabilityProbe::speedTestResult(1'000, 0.0, 0, -1.0), SpeedTestState::result(100'000, 0));
    // The language is switched back to English afterwards, because it is shared by the other tests
    // in the process.
    L10n::State::shared().setLanguage(HalvernLanguage::russian);
    EXPECT_EQ(SpeedTestState::measuring(42).statusText("Cloudflare"), "Нагружаем соединение через Cloudflare (42%)");
    L10n::State::shared().setLanguage(HalvernLanguage::english);
}

TEST(SpeedTestTest, TheServiceIsASettingWithTheDocumentedDefaultAndAnEmptyOneTurnsTheTestOff) {
    // The plain fixture keeps the default settings, so the default service is in effect.
    CoordinatorFixture f;
    auto& coordinator = *f.coordinator;
    EXPECT_TRUE(coordinator.speedTestAvailable());
    EXPECT_EQ(coordinator.speedTestServiceName(), "Cloudflare");
    const auto base = LiveMonitorEndpoints::speedTestBaseURL(f.settings);
    ASSERT_TRUE(base);
    EXPECT_TRUE(LiveMonitorEndpoints::downloadURL(*base, 1, std::nullopt)
                    .toString()
                    .startsWith("https://speed.cloudflare.com/__down?bytes=1&nonce="));
    EXPECT_EQ(LiveMonitorEndpoints::uploadURL(*base).toString(), "https://speed.cloudflare.com/__up");

    // An empty base URL turns the test off. Starting then changes neither the speed-test state nor
    // the connection status, so no connection check starts either.
    f.settings.set(LiveMonitorEndpoints::speedTestBaseURLKey, "");
    EXPECT_FALSE(coordinator.speedTestAvailable());
    coordinator.startSpeedTest();
    EXPECT_EQ(coordinator.speedTestState(), SpeedTestState::idle());
    EXPECT_EQ(coordinator.connectionStatus(), LiveConnectionStatus::idle());
}

TEST(SpeedTestTest, AFailedRouteOrTransferEndsTheRunAsFailedWithoutTheLaterSteps) {
    {
        SpeedTestFixture f;
        // With the route check failing, only that single /__down request is sent.
        f.route = {404, 0};
        f.coordinator->startSpeedTest();
        ASSERT_TRUE(f.waitUntilNotRunning());
        EXPECT_EQ(f.coordinator->speedTestState(), SpeedTestState::failed());
        EXPECT_EQ(f.requestsTo("/__down").size(), 1u);
        EXPECT_EQ(f.coordinator->speedTestStatusText().toStdString(), "Speed-test server unavailable");
    }
    {
        SpeedTestFixture f;
        // A failed second download ends the run before any upload is sent.
        f.secondDownload = {500, 10};
        f.coordinator->startSpeedTest();
        ASSERT_TRUE(f.waitUntilNotRunning());
        EXPECT_EQ(f.coordinator->speedTestState(), SpeedTestState::failed());
        EXPECT_TRUE(f.requestsTo("/__up").empty());
    }
}

// For each step, that step's response hangs. The test waits until the run is in that step with a
// connection open, then stops the monitor and checks three things: the state becomes idle at once
// with exactly one signal, every connection closes, and nothing changes afterwards.
TEST(SpeedTestTest, StopEndsTheRunAtOnceInEveryStepAndNothingKeepsTransferring) {
    struct Case {
        const char* name;
        Step step;
        std::function<void(SpeedTestFixture&)> stall;
    };
    for (const auto& [name, step, stall] : std::vector<Case>{
             {"route", Step::route, [](SpeedTestFixture& f) { f.route.hang = true; }},
             {"download", Step::download, [](SpeedTestFixture& f) { f.secondDownload.hang = true; }},
             {"upload", Step::upload, [](SpeedTestFixture& f) { f.upload.hang = true; }},
         }) {
        SCOPED_TRACE(name);
        SpeedTestFixture f;
        stall(f);
        // The monitor is running, so its stop() below can cancel the run.
        f.coordinator->start({});
        f.coordinator->startSpeedTest();
        auto* run = f.coordinator->runningSpeedTest();
        ASSERT_TRUE(testing::processEventsUntil([&] { return run->step() == step && f.server.openConnections() > 0
                                                             && (step == Step::route || !f.server.requests().empty()); }));
        // For the transfer steps, the test also waits until every request of that step has been
        // sent (three /__down or two /__up), so that all of them are open when it stops.
        if (step != Step::route) {
            ASSERT_TRUE(testing::processEventsUntil([&] {
                return !f.requestsTo(step == Step::upload ? "/__up" : "/__down").empty()
                       && f.requestsTo(step == Step::upload ? "/__up" : "/__down").size()
                              >= (step == Step::upload ? 2u : 3u);
            }));
        }
        const auto statesBefore = f.states.size();
        // Stopping the monitor cancels the run, as the button does.
        f.coordinator->stop();
        EXPECT_EQ(f.coordinator->speedTestState(), SpeedTestState::idle());
        // Exactly one state change: the switch to idle.
        EXPECT_EQ(f.states.size(), statesBefore + 1);
        EXPECT_TRUE(testing::processEventsUntil([&] { return f.server.openConnections() == 0; }));
        // A condition that is never true just lets late events arrive for 0.1 s.
        testing::processEventsUntil([] { return false; }, 0.1);
        EXPECT_EQ(f.coordinator->speedTestState(), SpeedTestState::idle());
        EXPECT_EQ(f.states.size(), statesBefore + 1);
        // Cancelling again, when nothing runs, changes nothing.
        f.coordinator->cancelSpeedTest();
        EXPECT_EQ(f.states.size(), statesBefore + 1);
    }
}

TEST(SpeedTestTest, AfterCancelAndARestartOnlyTheNewRunChangesTheState) {
    SpeedTestFixture f;
    f.coordinator->startSpeedTest();
    auto* first = f.coordinator->runningSpeedTest();
    // Counts progress reports from the first run only. They must stay at zero after it is
    // cancelled, even while the second run reports.
    QSignalSpy firstReports(first, &NetworkReachabilityProbe::SpeedTestRun::progressed);
    f.coordinator->cancelSpeedTest();
    f.coordinator->startSpeedTest();
    ASSERT_TRUE(f.waitUntilNotRunning());
    EXPECT_EQ(f.coordinator->speedTestState().kind, Kind::result);
    EXPECT_EQ(firstReports.count(), 0);
    // preparing, idle, preparing, then only the second run's states.
    ASSERT_GE(f.states.size(), 4u);
    // The first run is cancelled before its first progress report, so the second state is idle.
    EXPECT_EQ(f.states[1], SpeedTestState::idle());
    EXPECT_EQ(f.states[2], SpeedTestState::preparing());
    // Only the second run uploaded, so there are two uploads rather than four.
    EXPECT_EQ(f.requestsTo("/__up").size(), 2u);
}

} // namespace
} // namespace halvern
