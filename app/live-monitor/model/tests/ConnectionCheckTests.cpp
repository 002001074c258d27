/*
 * Tests how reference-endpoint probes turn into a connection status with its title and tint, how
 * the endpoint list is read from settings, and how a real check against local servers ends and
 * overrides the system's online view. The table test calls connectionStatusOf directly. The later
 * tests drive the coordinator of a CoordinatorFixture: they change settings, call checkConnection,
 * then pump the event loop until the status is no longer checking. The language is shared global
 * state, so a test that changes it sets English again before it ends.
 */
#include "app/live-monitor/model/LiveMonitorEndpoints.h"
#include "app/live-monitor/model/tests/LiveMonitorTestSupport.h"
#include "app/localization/L10n.h"
#include "app/platform/test-support/QtTestSupport.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTcpServer>
#include <gtest/gtest.h>

namespace halvern {
namespace {

using testing::CoordinatorFixture;
using testing::LocalHttpServer;
using Kind = LiveConnectionStatus::Kind;

// A probe that answered with HTTP 200 after `latency` ms. Every probe built here has the same
// host.
ReferenceProbe passed(int latency) {
    return {"h", true, latency, 200};
}
// A probe that got no answer, so it has neither a latency nor a status code.
ReferenceProbe failedProbe() {
    return {"h", false, std::nullopt, std::nullopt};
}

TEST(ConnectionCheckTest, TheStatusTextAndColourFollowTheResults) {
    L10n::State::shared().setLanguage(HalvernLanguage::english);
    struct Case {
        std::vector<ReferenceProbe> probes;
        LiveConnectionStatus status;
        std::string title;
        LiveStatusTint tint;
    };
    // The cases trace the rules. When every probe passes, the reported latency is the middle of
    // the sorted latencies: 90, 120, 400 gives 120, and with two values the higher one is taken,
    // so 351, 999 gives 999. Up to 350 ms is green, 351 to 999 is amber, and 1000 or more is red.
    // A mix of passes and failures gives partial(passed, total) in orange. No pass at all,
    // including an empty list, gives failed in red.
    for (const auto& [probes, status, title, tint] : std::vector<Case>{
             {{passed(400), passed(90), passed(120)}, LiveConnectionStatus::online(120, 3), "Web response · 120 ms",
              LiveStatusTint::green},
             {{passed(350)}, LiveConnectionStatus::online(350, 1), "Web response · 350 ms", LiveStatusTint::green},
             {{passed(351), passed(999)}, LiveConnectionStatus::online(999, 2), "Web response slow · 999 ms",
              LiveStatusTint::amber},
             {{passed(351)}, LiveConnectionStatus::online(351, 1), "Web response slow · 351 ms", LiveStatusTint::amber},
             {{passed(1000)}, LiveConnectionStatus::online(1000, 1), "Web response very slow · 1000 ms",
              LiveStatusTint::red},
             // The count of endpoints follows the configuration.
             {{passed(10), failedProbe(), passed(20)}, LiveConnectionStatus::partial(2, 3), "Connection unstable · 2/3",
              LiveStatusTint::orange},
             {{passed(10), failedProbe()}, LiveConnectionStatus::partial(1, 2), "Connection unstable · 1/2",
              LiveStatusTint::orange},
             {{failedProbe(), failedProbe()}, LiveConnectionStatus::failed(), "No internet connection",
              LiveStatusTint::red},
             {{}, LiveConnectionStatus::failed(), "No internet connection", LiveStatusTint::red},
         }) {
        // Labels any failure in this iteration with the expected title.
        SCOPED_TRACE(title);
        const auto result = connectionStatusOf(probes);
        EXPECT_EQ(result, status);
        EXPECT_EQ(result.title(), title);
        EXPECT_EQ(result.tint(), tint);
    }
    // connectionStatusOf never produces idle or checking, so these two states are checked on their
    // own.
    EXPECT_EQ(LiveConnectionStatus::idle().title(), "Connection not checked");
    EXPECT_EQ(LiveConnectionStatus::checking().tint(), LiveStatusTint::accent);
    // With Russian selected, the partial title is still expected in English wording while the
    // failed title is expected to be localized. English is set again afterwards so later tests see
    // the same language.
    L10n::State::shared().setLanguage(HalvernLanguage::russian);
    EXPECT_EQ(LiveConnectionStatus::partial(2, 3).title(), "Connection unstable · 2/3");
    EXPECT_EQ(LiveConnectionStatus::failed().title(), "Нет подключения к интернету");
    L10n::State::shared().setLanguage(HalvernLanguage::english);
}

TEST(ConnectionCheckTest, EndpointsAreSettingsWithDefaultsAndAnEmptyOneTurnsTheCheckOff) {
    CoordinatorFixture f;
    auto& coordinator = *f.coordinator;
    // The standard defaults supply three endpoints before any setting is written.
    EXPECT_EQ(coordinator.referenceEndpointCount(), 3);
    const auto defaults = LiveMonitorEndpoints::referenceURLs(f.settings);
    ASSERT_EQ(defaults.size(), 3u);
    EXPECT_EQ(defaults[1].toString(), "https://www.google.com/generate_204");

    // The spy counts one endpointsChanged for each settings write.
    QSignalSpy endpointsChanged(&coordinator, &LiveMonitorCoordinator::endpointsChanged);
    // Entries that make no http(s) URL are left out.
    f.settings.set(LiveMonitorEndpoints::referenceURLsKey,
                   defaults::Value(bundles::Array{"https://one.example/", "ftp://two.example/", "not a url", 7}));
    EXPECT_EQ(endpointsChanged.count(), 1);
    EXPECT_EQ(coordinator.referenceEndpointCount(), 1);

    // An empty array leaves no endpoints. The check becomes unavailable, and checkConnection then
    // leaves the status idle instead of entering checking.
    f.settings.set(LiveMonitorEndpoints::referenceURLsKey, defaults::Value(bundles::Array{}));
    EXPECT_FALSE(coordinator.connectionCheckAvailable());
    coordinator.checkConnection();
    EXPECT_EQ(coordinator.connectionStatus(), LiveConnectionStatus::idle());
}

TEST(ConnectionCheckTest, ACheckProbesEveryEndpointAtOnceAndPublishesTheResultsSortedByHost) {
    CoordinatorFixture f;
    auto& coordinator = *f.coordinator;
    // Answers 500 for /error and 204 for any other path. Both answers count as a pass.
    LocalHttpServer server([](const LocalHttpServer::Request& request) {
        LocalHttpServer::Response response;
        response.status = request.path == "/error" ? 500 : 204;
        return response;
    });
    // Listening on port 0 takes a free port. Closing it at once leaves a local port that refuses
    // connections.
    QTcpServer refused;
    refused.listen(QHostAddress::LocalHost, 0);
    const auto refusedURL = QStringLiteral("http://127.0.0.1:%1/").arg(refused.serverPort());
    refused.close();

    // An HTTP error still counts as an answer.
    f.settings.set(LiveMonitorEndpoints::referenceURLsKey,
                   defaults::Value(bundles::Array{server.url("/ok").toString().toStdString(),
                                                  server.url("/error").toString().toStdString()}));
    // The status becomes checking synchronously, before any reply arrives.
    coordinator.checkConnection();
    EXPECT_EQ(coordinator.connectionStatus(), LiveConnectionStatus::checking());
    // A second request while checking starts nothing.
    coordinator.checkConnection();
    // Pumps events until the check ends. ASSERT stops the test if it never ends.
    ASSERT_TRUE(testing::processEventsUntil([&] { return coordinator.connectionStatus().kind != Kind::checking; }));
    EXPECT_EQ(coordinator.connectionStatus().kind, Kind::online);
    EXPECT_EQ(coordinator.connectionStatus().references, 2);
    // Only two requests reached the server, which shows the second checkConnection started no new
    // round.
    EXPECT_EQ(server.requests().size(), 2u);
    ASSERT_EQ(coordinator.referenceProbes().size(), 2u);
    std::vector<std::optional<int>> statuses;
    for (const auto& probe : coordinator.referenceProbes()) {
        EXPECT_TRUE(probe.passed);
        EXPECT_TRUE(probe.latency);
        statuses.push_back(probe.statusCode);
    }
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<std::optional<int>>{204, 500}));

    // One endpoint refuses: unstable, counted against the two configured; sorted by host.
    f.settings.set(LiveMonitorEndpoints::referenceURLsKey,
                   defaults::Value(bundles::Array{server.url("/ok").toString().replace("127.0.0.1", "localhost").toStdString(),
                                                  refusedURL.toStdString()}));
    coordinator.checkConnection();
    // Starting a new check clears the previous probes at once.
    EXPECT_TRUE(coordinator.referenceProbes().empty());
    ASSERT_TRUE(testing::processEventsUntil([&] { return coordinator.connectionStatus().kind != Kind::checking; }));
    EXPECT_EQ(coordinator.connectionStatusText().toStdString(), "Connection unstable · 1/2");
    ASSERT_EQ(coordinator.referenceProbes().size(), 2u);
    EXPECT_EQ(coordinator.referenceProbes()[0], (ReferenceProbe{"127.0.0.1", false, std::nullopt, std::nullopt}));
    EXPECT_EQ(coordinator.referenceProbes()[1].host, "localhost");
    EXPECT_TRUE(coordinator.referenceProbes()[1].passed);
}

// The system may call the path online while no reference answers: the panel says offline once the check found
// so, and follows the system again once the network changes.
TEST(ConnectionCheckTest, AFinishedCheckDecidesWhetherThePanelSaysOnlineUntilTheNetworkChanges) {
    CoordinatorFixture f;
    auto& coordinator = *f.coordinator;
    // Starting without a usage provider still starts the path monitor, and the fixture captures
    // its handler.
    coordinator.start({});
    ASSERT_TRUE(f.pathHandler);
    f.pathHandler(LivePathStatus::satisfied);
    ASSERT_TRUE(
        testing::processEventsUntil([&] { return coordinator.pathStatus() == LivePathStatus::satisfied; }));
    EXPECT_TRUE(coordinator.isOnline());

    QTcpServer refused;
    refused.listen(QHostAddress::LocalHost, 0);
    const auto refusedURL = QStringLiteral("http://127.0.0.1:%1/").arg(refused.serverPort());
    refused.close();
    f.settings.set(LiveMonitorEndpoints::referenceURLsKey,
                   defaults::Value(bundles::Array{refusedURL.toStdString()}));
    coordinator.checkConnection();
    // While the check runs, isOnline still follows the path status.
    EXPECT_TRUE(coordinator.isOnline()) << "while it checks, the system's view stands";
    ASSERT_TRUE(
        testing::processEventsUntil([&] { return coordinator.connectionStatus().kind != Kind::checking; }));
    EXPECT_EQ(coordinator.connectionStatus().kind, Kind::failed);
    // A failed check overrides the satisfied path.
    EXPECT_FALSE(coordinator.isOnline());

    // Reporting the same satisfied status again keeps the override. Only a change to unsatisfied
    // and then back to satisfied clears it.
    f.pathHandler(LivePathStatus::satisfied);
    QCoreApplication::processEvents();
    EXPECT_FALSE(coordinator.isOnline()) << "the same network";
    f.pathHandler(LivePathStatus::unsatisfied);
    ASSERT_TRUE(
        testing::processEventsUntil([&] { return coordinator.pathStatus() == LivePathStatus::unsatisfied; }));
    EXPECT_FALSE(coordinator.isOnline());
    f.pathHandler(LivePathStatus::satisfied);
    ASSERT_TRUE(
        testing::processEventsUntil([&] { return coordinator.pathStatus() == LivePathStatus::satisfied; }));
    EXPECT_TRUE(coordinator.isOnline());
    coordinator.stop();
}

} // namespace
} // namespace halvern
