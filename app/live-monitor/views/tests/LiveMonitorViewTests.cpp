/*
 * Exercises the live monitor's view layer. The diagnostic pill and button texts are checked as
 * pure functions of probe results, connection status and speed-test state, and a full
 * LiveMonitorView is checked as it follows what the coordinator publishes. Tests push state
 * through LiveMonitorPreview::apply or change settings, then read the widgets back straight away,
 * so each change must reach the widgets without the event loop running. Only the network tests
 * spin events, against a local HTTP server. The language is fixed per scope with ScopedLanguage,
 * and the Russian checks also set the widget's locale.
 */
#include "app/live-monitor/model/LiveMonitorEndpoints.h"
#include "app/live-monitor/model/tests/LiveMonitorTestSupport.h"
#include "app/live-monitor/views/LiveDiagnosticPill.h"
#include "app/live-monitor/views/LiveMonitorControls.h"
#include "app/live-monitor/views/LiveMonitorPreview.h"
#include "app/live-monitor/views/LiveMonitorTextButton.h"
#include "app/live-monitor/views/LiveMonitorTrigger.h"
#include "app/live-monitor/views/LiveMonitorView.h"
#include "app/live-monitor/views/LiveProcessRow.h"
#include "app/live-monitor/views/LiveRateMetric.h"
#include "app/live-monitor/views/LiveTrafficGraph.h"
#include "app/localization/HalvernLocaleModifier.h"
#include "app/localization/tests/LanguageFixture.h"
#include "app/platform/reduce-motion/ReduceMotion.h"
#include "app/platform/test-support/QtTestSupport.h"

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace halvern {
namespace {

using testing::LocalHttpServer;
using Kind = LiveConnectionStatus::Kind;
using Tint = LiveStatusTint;

// The base fixture's coordinator, settings and wall clock feed the view. Because members are
// initialised before the constructor body runs, the english member below is already active when
// the view is built.
struct ViewFixture : testing::CoordinatorFixture {
    ViewFixture() { view = std::make_unique<LiveMonitorView>(*coordinator, settings, wall.function()); }

    LiveMonitorControls& controls() { return *view->controls(); }
    // Collects each reference pill's detail in display order, so a whole row of pills is compared
    // at once.
    QStringList pillDetails() {
        QStringList details;
        for (auto* pill : controls().referencePills()) {
            details << pill->detail();
        }
        return details;
    }

    testing::ScopedLanguage english{HalvernLanguage::english};
    std::unique_ptr<LiveMonitorView> view;
};

// The cases pin the latency bands: 350 ms is still the green "Fast" band, 351 ms turns amber, and
// 1000 ms is red. A probe for another host leaves this reference "Not checked", and no probes
// while checking give the checking text.
TEST(LiveDiagnostics, ReferencePillsRateTheLatency) {
    testing::ScopedLanguage english(HalvernLanguage::english);
    struct Case {
        std::vector<ReferenceProbe> probes;
        LiveConnectionStatus status;
        LiveDiagnosticContent expected;
    };
    const Case cases[] = {
        {{{"captive.apple.com", true, 350, 200}}, LiveConnectionStatus::online(350, 1), {Tint::green, "Apple · 350 ms · Fast"}},
        {{{"captive.apple.com", true, 351, 200}}, LiveConnectionStatus::online(351, 1), {Tint::amber, "Apple · 351 ms · Slow"}},
        {{{"captive.apple.com", true, 1000, 200}}, LiveConnectionStatus::online(1000, 1),
         {Tint::red, "Apple · 1000 ms · Very slow"}},
        {{{"captive.apple.com", false, std::nullopt, std::nullopt}}, LiveConnectionStatus::failed(),
         {Tint::red, "Apple · No response"}},
        {{{"other.example", true, 10, 200}}, LiveConnectionStatus::online(10, 1), {Tint::secondary, "Apple · Not checked"}},
        {{}, LiveConnectionStatus::checking(), {Tint::accent, "Checking Apple…"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LiveDiagnostics::referencePill("Apple", "captive.apple.com", c.probes, c.status), c.expected);
    }
    // This second ScopedLanguage switches to Russian for the rest of the test, and referencePill's
    // text follows it without any widget involved.
    testing::ScopedLanguage russian(HalvernLanguage::russian);
    EXPECT_EQ(LiveDiagnostics::referencePill("Apple", "h", {{"h", false, std::nullopt, std::nullopt}},
                                             LiveConnectionStatus::failed())
                  .detail,
              "Apple · Нет ответа");
}

// The button reads "Stop" while preparing or measuring and "Run again" after a result or a
// failure. The pill names whatever service string it is given.
TEST(LiveDiagnostics, SpeedPillAndButtonsFollowTheStateAndNameTheService) {
    testing::ScopedLanguage english(HalvernLanguage::english);
    struct Case {
        SpeedTestState state;
        LiveDiagnosticContent pill;
        const char* button;
    };
    const Case cases[] = {
        {SpeedTestState::idle(), {Tint::secondary, "Speed Test · Ready · up to 125 MB"}, "Speed Test"},
        {SpeedTestState::preparing(), {Tint::accent, "Speed Test · Checking Cloudflare…"}, "Stop"},
        {SpeedTestState::measuring(40), {Tint::accent, "Speed Test · Cloudflare · 40%"}, "Stop"},
        {SpeedTestState::result(2000, 1000), {Tint::accent, "Speed Test · ↓ 2 KB/s · ↑ 1 KB/s"}, "Run again"},
        {SpeedTestState::failed(), {Tint::red, "Speed Test · Server unavailable"}, "Run again"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LiveDiagnostics::speedPill(c.state, "Cloudflare"), c.pill);
        EXPECT_EQ(LiveDiagnostics::speedTestButtonTitle(c.state), c.button);
    }
    // A plain host name passed as the service appears verbatim in the measuring text.
    EXPECT_EQ(LiveDiagnostics::speedPill(SpeedTestState::measuring(5), "speed.example.net").detail,
              "Speed Test · speed.example.net · 5%");
    EXPECT_EQ(LiveDiagnostics::checkButtonTitle(LiveConnectionStatus::idle()), "Check");
    EXPECT_EQ(LiveDiagnostics::checkButtonTitle(LiveConnectionStatus::checking()), "Checking");
    // Every finished check offers "Recheck", whether it was full, partial or failed.
    for (const auto& status : {LiveConnectionStatus::online(5, 3), LiveConnectionStatus::partial(1, 3),
                               LiveConnectionStatus::failed()}) {
        EXPECT_EQ(LiveDiagnostics::checkButtonTitle(status), "Recheck");
    }
    // Known reference hosts map to short titles, and an unknown host falls back to the host name
    // itself.
    EXPECT_EQ(LiveDiagnostics::referenceTitle(QUrl("https://captive.apple.com/hotspot-detect.html")), "Apple");
    EXPECT_EQ(LiveDiagnostics::referenceTitle(QUrl("https://www.google.com/generate_204")), "Google");
    EXPECT_EQ(LiveDiagnostics::referenceTitle(QUrl("https://ya.ru/")), "Yandex");
    EXPECT_EQ(LiveDiagnostics::referenceTitle(QUrl("https://probe.example.org/x")), "probe.example.org");
}

TEST(LiveMonitorView, AnIdleMonitorShowsItsResting) {
    // With nothing published, the view starts offline with a red dot, a zero rate and the
    // listening placeholder.
    ViewFixture f;
    auto& controls = f.controls();
    EXPECT_EQ(controls.connectionLine()->text(), "Connection not checked");
    EXPECT_EQ(controls.checkButton()->text(), "Check");
    EXPECT_TRUE(controls.checkButton()->isEnabled());
    EXPECT_EQ(f.pillDetails(), QStringList({"Apple · Not checked", "Google · Not checked", "Yandex · Not checked"}));
    EXPECT_EQ(controls.speedTestPill()->detail(), "Speed Test · Ready · up to 125 MB");
    EXPECT_EQ(controls.speedTestButton()->text(), "Speed Test");
    EXPECT_TRUE(controls.speedTestResultLabel()->isHidden());
    EXPECT_EQ(f.view->onlineLine()->text(), "Offline");
    EXPECT_EQ(f.view->onlineLine()->dotColour(), QColor(255, 59, 48));
    EXPECT_EQ(f.view->processPlaceholder()->text(), "Listening for Halvern traffic…");
    EXPECT_EQ(f.view->incomingTile()->rateText(), "0 B/s");
}

TEST(LiveMonitorView, ShowsThePublishedStateAndHidesFiguresInPrivateMode) {
    ViewFixture f;
    // The sample state is altered so its values show up recognisably in the texts: 2000 B/s reads
    // "2 KB/s" and a 37-second window reads "last 37s".
    auto state = LiveMonitorPreview::sample(f.wall.now());
    state.inboundPerSecond = 2000;
    state.processWindowDuration = 37;
    LiveMonitorPreview::apply(*f.coordinator, state);

    EXPECT_EQ(f.view->onlineLine()->text(), "Online");
    EXPECT_EQ(f.view->incomingTile()->rateText(), "2 KB/s");
    EXPECT_EQ(f.view->incomingTile()->title(), "Incoming");
    EXPECT_EQ(f.view->processWindowLabel()->text(), "last 37s");
    EXPECT_EQ(f.view->graph()->window().samples.size(), 60u);
    ASSERT_EQ(f.view->processRows().size(), state.processRows.size());
    EXPECT_TRUE(f.view->processPlaceholder()->isHidden());
    EXPECT_EQ(f.view->processRows()[0]->displayName(), "Firefox");
    EXPECT_EQ(f.pillDetails(), QStringList({"Apple · 42 ms · Fast", "Google · 388 ms · Slow", "Yandex · No response"}));
    EXPECT_EQ(f.controls().connectionLine()->text(), "Connection unstable · 2/3");
    EXPECT_EQ(f.controls().speedTestResultLabel()->text(), "↓ 11.84 MB/s   ↑ 2.31 MB/s");
    EXPECT_EQ(f.controls().speedTestButton()->text(), "Run again");

    // Setting private mode in settings alone is enough to mask the rates and empty the graph
    // window and the process rows. The window-duration label stays.
    f.settings.set(LiveMonitorView::privateModeKey, true);
    EXPECT_EQ(f.view->incomingTile()->rateText(), "•••");
    EXPECT_EQ(f.view->outgoingTile()->rateText(), "•••");
    EXPECT_TRUE(f.view->graph()->window().samples.empty());
    EXPECT_EQ(f.view->graph()->statusText(), "Activity hidden in Private Mode");
    EXPECT_EQ(f.view->processPlaceholder()->text(), "Activity hidden in Private Mode");
    EXPECT_TRUE(f.view->processRows().empty());
    EXPECT_EQ(f.view->processWindowLabel()->text(), "last 37s");

    // Turning private mode off brings the rows back from the coordinator's last state without
    // applying it again.
    f.settings.set(LiveMonitorView::privateModeKey, false);
    EXPECT_EQ(f.view->processRows().size(), state.processRows.size());

    testing::ScopedLanguage russian(HalvernLanguage::russian);
    // Both the language and the view's locale change before the Russian texts are checked.
    f.view->setLocale(HalvernLocaleModifier::locale(HalvernLanguage::russian));
    EXPECT_EQ(f.view->processWindowLabel()->text(), "за 37 с");
    EXPECT_EQ(f.view->onlineLine()->text(), "В сети");
    // Applying the listening state with no rows brings the placeholder back; the loop then checks
    // the text of each remaining list state.
    state.processListState = LiveProcessListState::listening;
    state.processRows.clear();
    LiveMonitorPreview::apply(*f.coordinator, state);
    // The list's states are shown as written.
    EXPECT_EQ(f.view->processPlaceholder()->text(), "Listening for Halvern traffic…");
    for (const auto& [listState, text] : {std::pair{LiveProcessListState::empty, "No Halvern traffic in last 60s"},
                                          std::pair{LiveProcessListState::unavailable, "Halvern traffic data unavailable"}}) {
        state.processListState = listState;
        LiveMonitorPreview::apply(*f.coordinator, state);
        EXPECT_EQ(f.view->processPlaceholder()->text(), text);
    }
}

// The header told "Online" (the system's view of the network) above a check that found no internet
// connection: the check's finding prevails until the network changes again, so the two agree; and the process
// list's title names what it lists. In both languages.
TEST(LiveMonitorView, TheHeaderAndTheConnectionCheckAgree) {
    ViewFixture f;
    auto state = LiveMonitorPreview::sample(f.wall.now());
    // The system reports the path as satisfied, yet the failed check decides the header, which
    // reads "Offline".
    state.pathStatus = LivePathStatus::satisfied;
    state.connectionStatus = LiveConnectionStatus::failed();
    LiveMonitorPreview::apply(*f.coordinator, state);
    EXPECT_EQ(f.view->onlineLine()->text(), "Offline");
    EXPECT_EQ(f.view->onlineLine()->dotColour(), QColor(255, 59, 48));
    EXPECT_EQ(f.controls().connectionLine()->text(), "No internet connection");
    EXPECT_EQ(f.view->processTitleLine()->text(), "Top 5 processes by traffic");

    testing::ScopedLanguage russian(HalvernLanguage::russian);
    f.view->setLocale(HalvernLocaleModifier::locale(HalvernLanguage::russian));
    EXPECT_EQ(f.view->onlineLine()->text(), "Нет сети");
    EXPECT_EQ(f.controls().connectionLine()->text(), "Нет подключения к интернету");
    EXPECT_EQ(f.view->processTitleLine()->text(), "5 самых активных процессов");

    // A check some references answered: online, whatever the system said.
    state.pathStatus = LivePathStatus::unsatisfied;
    // partial(1, 3) means one of three references answered, which is enough to read online under
    // an unsatisfied path.
    state.connectionStatus = LiveConnectionStatus::partial(1, 3);
    LiveMonitorPreview::apply(*f.coordinator, state);
    EXPECT_EQ(f.view->onlineLine()->text(), "В сети");
}

TEST(LiveMonitorView, TheColumnFitsThePanelAndScrollsOnAShortScreen) {
    ViewFixture f;
    LiveMonitorPreview::apply(*f.coordinator, LiveMonitorPreview::sample(f.wall.now()));
    // The view is sized to its preferred height and shown, and events are processed, so that
    // layout has run before any height is read.
    f.view->resize(LiveMonitorView::width, LiveMonitorView::preferredHeight);
    f.view->show();
    QApplication::processEvents();
    // Five busy processes with every diagnostic shown still fit the full height.
    EXPECT_LE(f.view->contentHeight(), LiveMonitorView::preferredHeight);
    EXPECT_EQ(f.view->scrollArea()->verticalScrollBar()->maximum(), 0);

    // A height of 300 is shorter than the content, so the scroll bar gains a range.
    f.view->resize(LiveMonitorView::width, 300);
    QApplication::processEvents();
    auto* bar = f.view->scrollArea()->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum());
    // Scrolled to the end, the last process row is within the visible area.
    auto* last = f.view->processRows().back();
    // QWidget::height() is named explicitly because LiveProcessRow has its own height (a constant
    // used with resize), which hides the base function.
    const auto bottom = last->mapTo(f.view.get(), QPoint(0, last->QWidget::height()));
    EXPECT_LE(bottom.y(), 300);
}

TEST(LiveMonitorView, PillTooltipsHangBelowTheirPills) {
    ViewFixture f;
    f.view->show();
    QApplication::processEvents();
    auto* speed = f.controls().speedTestPill();
    speed->setHovered(true);
    auto* tooltip = speed->tooltip();
    ASSERT_NE(tooltip, nullptr);
    EXPECT_TRUE(tooltip->isVisible());
    EXPECT_EQ(tooltip->detail(), "Speed Test · Ready · up to 125 MB");
    const auto pillTop = speed->mapTo(tooltip->parentWidget(), QPoint(0, 0));
    // The tooltip's top sits 20 below the pill's top, and its right edge lines up with the pill's.
    // The - 1 is there because geometry().right() is the last pixel column.
    EXPECT_EQ(tooltip->y(), pillTop.y() + 20);
    EXPECT_EQ(tooltip->geometry().right(), pillTop.x() + speed->width() - 1);
    // Ending the hover removes the tooltip, so the accessor returns null rather than a hidden
    // widget.
    speed->setHovered(false);
    EXPECT_EQ(speed->tooltip(), nullptr);

    // The first reference pill instead lines its tooltip's left edge up with its own.
    auto* apple = f.controls().referencePills().front();
    apple->setHovered(true);
    EXPECT_EQ(apple->tooltip()->x(), apple->mapTo(apple->tooltip()->parentWidget(), QPoint(0, 0)).x());
}

TEST(LiveMonitorView, TheCheckButtonRunsTheConnectionCheck) {
    ViewFixture f;
    // The server answers 204 to every request. Setting a single reference URL replaces the default
    // three, and its pill is titled by the host.
    LocalHttpServer server([](const LocalHttpServer::Request&) { return LocalHttpServer::Response(204); });
    f.settings.set(LiveMonitorEndpoints::referenceURLsKey,
                   defaults::Value(bundles::Array{server.url("/check").toString().toStdString()}));
    ASSERT_EQ(f.controls().referencePills().size(), 1u);
    EXPECT_EQ(f.controls().referencePills()[0]->title(), "127.0.0.1");

    // Right after the click the status is already checking and the button is disabled; the request
    // finishes only once events are processed.
    QTest::mouseClick(f.controls().checkButton(), Qt::LeftButton);
    EXPECT_EQ(f.coordinator->connectionStatus().kind, Kind::checking);
    EXPECT_EQ(f.controls().checkButton()->text(), "Checking");
    EXPECT_FALSE(f.controls().checkButton()->isEnabled());
    EXPECT_EQ(f.pillDetails(), QStringList({"Checking 127.0.0.1…"}));
    // Spins the event loop until the check leaves the checking state.
    ASSERT_TRUE(testing::processEventsUntil([&] { return f.coordinator->connectionStatus().kind != Kind::checking; }));
    EXPECT_EQ(f.controls().checkButton()->text(), "Recheck");
    EXPECT_TRUE(f.pillDetails().front().startsWith("127.0.0.1 · "));
    EXPECT_EQ(f.controls().connectionLine()->text(), f.coordinator->connectionStatusText());

    // With no endpoint configured the check is off: no button, no reference pill.
    f.settings.set(LiveMonitorEndpoints::referenceURLsKey, defaults::Value(bundles::Array{}));
    EXPECT_TRUE(f.controls().referencePills().empty());
    EXPECT_TRUE(f.controls().checkButton()->isHidden());
}

TEST(LiveMonitorView, StopStopsTheSpeedTest) {
    ViewFixture f;
    // The server never answers: the run stays in its route check until stopped.
    LocalHttpServer server([](const LocalHttpServer::Request&) { return LocalHttpServer::Response::hanging(); });
    // Both URLs point at the hanging server, so neither the route check nor the speed test ever
    // finishes on its own.
    f.settings.set(LiveMonitorEndpoints::speedTestBaseURLKey, server.url("/").toString().toStdString());
    f.settings.set(LiveMonitorEndpoints::referenceURLsKey,
                   defaults::Value(bundles::Array{server.url("/check").toString().toStdString()}));
    auto* button = f.controls().speedTestButton();

    QTest::mouseClick(button, Qt::LeftButton);
    // While the speed test runs, the coordinator holds a running test and the check button is
    // disabled.
    EXPECT_TRUE(f.coordinator->speedTestState().isRunning());
    EXPECT_NE(f.coordinator->runningSpeedTest(), nullptr);
    EXPECT_EQ(button->text(), "Stop");
    EXPECT_FALSE(f.controls().checkButton()->isEnabled());
    EXPECT_EQ(f.controls().speedTestPill()->detail(), "Speed Test · Checking 127.0.0.1…");
    // Waiting for the first request ensures the stop lands on a run that is already in flight.
    ASSERT_TRUE(testing::processEventsUntil([&] { return !server.requests().empty(); }));

    // A second click stops the run: the state returns to idle and the running test is released
    // before the click returns.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(f.coordinator->speedTestState(), SpeedTestState::idle());
    EXPECT_EQ(f.coordinator->runningSpeedTest(), nullptr);
    EXPECT_EQ(button->text(), "Speed Test");

    // With the service turned off the speed test's controls go.
    f.settings.set(LiveMonitorEndpoints::speedTestBaseURLKey, "");
    // isVisibleTo checks the controls' own hidden flags relative to the view, whether or not the
    // view itself is on screen.
    EXPECT_FALSE(f.controls().speedTestPill()->isVisibleTo(f.view.get()));
    EXPECT_FALSE(button->isVisibleTo(f.view.get()));
}

TEST(LiveMonitorTrigger, RunsItsActionAndFollowsThePointer) {
    testing::ScopedLanguage english(HalvernLanguage::english);
    int presses = 0;
    app::ReduceMotion reduceMotion;
    // The trigger takes the action to run and the reduce-motion setting that governs its hover and
    // press animations.
    LiveMonitorTrigger trigger([&] { ++presses; }, reduceMotion);
    EXPECT_EQ(trigger.accessibleName(), "Open live traffic monitor");
    EXPECT_EQ(trigger.accessibleDescription(), "Shows this computer's current traffic and connection checks");
    trigger.show();
    QTest::mouseClick(&trigger, Qt::LeftButton);
    EXPECT_EQ(presses, 1);

    // With reduced motion, the hover jumps to full at once and a press does not shrink the
    // trigger. Turning the setting off while the button is held gives the 0.97 scale straight
    // away.
    reduceMotion.setOn(true);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&trigger, &enter);
    EXPECT_TRUE(trigger.isHovered());
    EXPECT_EQ(trigger.hoverProgress(), 1.0); // at once
    QTest::mousePress(&trigger, Qt::LeftButton);
    EXPECT_EQ(trigger.pressScale(), 1.0);
    reduceMotion.setOn(false);
    EXPECT_EQ(trigger.pressScale(), 0.97);
    QTest::mouseRelease(&trigger, Qt::LeftButton);
    // The release completes the second press and runs the action again.
    EXPECT_EQ(presses, 2);
    // The pointer goes elsewhere (else the window system would bring it back in).
    QWidget elsewhere;
    elsewhere.setGeometry(trigger.geometry().translated(200, 200));
    elsewhere.show();
    QTest::mouseMove(&elsewhere, QPoint(5, 5));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&trigger, &leave);
    EXPECT_FALSE(trigger.isHovered());
    EXPECT_EQ(trigger.hoverProgress(), 1.0); // animated, not at once
    // Waits until the fade-out reaches 0; checking isHovered as well ends the wait if the pointer
    // comes back.
    ASSERT_TRUE(testing::processEventsUntil([&] { return trigger.isHovered() || trigger.hoverProgress() == 0.0; }));
    EXPECT_FALSE(trigger.isHovered());

    testing::ScopedLanguage russian(HalvernLanguage::russian);
    trigger.setLocale(HalvernLocaleModifier::locale(HalvernLanguage::russian));
    EXPECT_EQ(trigger.accessibleName(), "Открыть монитор текущего трафика");
}

} // namespace
} // namespace halvern
