/*
 * Tests the panel's placement arithmetic against a table of hosts and screens. They then drive a
 * real controller and panel through show, follow, reposition, Escape and close, with fade-ins and
 * fade-outs. A fixture supplies fake counters, manual clocks, an inert path monitor and a settable
 * visible area, and turns on reduced motion so shows and closes finish at once. Only the fade test
 * turns reduced motion off, and it waits on the event loop for opacity and visibility to settle.
 */
#include "app/live-monitor/model/tests/LiveMonitorTestSupport.h"
#include "app/live-monitor/views/LiveMonitorView.h"
#include "app/live-monitor/window/LiveMonitorWindowController.h"
#include "app/localization/HalvernLanguageSettings.h"
#include "app/platform/reduce-motion/ReduceMotion.h"
#include "app/platform/test-support/QtTestSupport.h"

#include <QApplication>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace halvern {
namespace {

using Side = LiveMonitorWindowController::CompanionSide;
using Controller = LiveMonitorWindowController;

TEST(LiveMonitorPlacement, SideAndFrameBesideTheHost) {
    const QRect screen(0, 0, 1440, 900);
    struct Case {
        const char* name;
        QRect host;
        QRect visible;
        Side side;
        QRect frame;
    };
    // Examples: with host 20..1420, neither side fits, so x 1428 is clamped to 1440 − 304 − 8 =
    // 1128. For a right side that just fits, 1120 + 312 = 1432. For a low host, y = min(600, 900 −
    // 8 − 486) = 406. For a host at 3000..3320 on a screen ending at 3360, the right overflows and
    // the left gives 2688 ≥ 1448.
    const Case cases[] = {
        {"room on the right", QRect(100, 100, 320, 500), screen, Side::right, QRect(428, 100, 304, 486)},
        {"right full, left free", QRect(880, 100, 320, 500), screen, Side::left, QRect(568, 100, 304, 486)},
        {"neither side: right, pushed inside the screen", QRect(20, 50, 1400, 500), screen, Side::right,
         QRect(1128, 50, 304, 486)},
        {"right exactly fits", QRect(100, 0, 1020, 500), screen, Side::right, QRect(1128, 0, 304, 486)},
        {"left exactly fits", QRect(320, 0, 1110, 500), screen, Side::left, QRect(8, 0, 304, 486)},
        {"short screen: the panel shrinks", QRect(100, 40, 320, 300), QRect(0, 30, 1440, 400), Side::right,
         QRect(428, 38, 304, 384)},
        {"low host: lifted above the bottom margin", QRect(100, 600, 320, 200), screen, Side::right,
         QRect(428, 406, 304, 486)},
        {"second screen to the right", QRect(1500, 100, 320, 500), QRect(1440, 0, 1920, 1080), Side::right,
         QRect(1828, 100, 304, 486)},
        {"second screen, host at its right edge", QRect(3000, 100, 320, 500), QRect(1440, 0, 1920, 1080), Side::left,
         QRect(2688, 100, 304, 486)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Controller::preferredSide(c.host, c.visible), c.side);
        EXPECT_EQ(Controller::panelFrame(c.host, c.side, c.visible), c.frame);
    }
}

struct ControllerFixture {
    ControllerFixture() {
        reduceMotion.setOn(true);
        Controller::Environment environment;
        environment.monitor.counters = counters;
        environment.monitor.settings = &settings;
        environment.monitor.wallClock = wall.function();
        environment.monitor.monotonicClock = monotonic.function();
        environment.monitor.startPathMonitor = [](std::function<void(LivePathStatus)>) {};
        // A day-long tick interval keeps the sampling timer from firing during a test.
        environment.monitor.tickIntervalMilliseconds = 24 * 3600 * 1000;
        environment.settings = &settings;
        environment.language = &language;
        environment.reduceMotion = &reduceMotion;
        // Capturing the member lets a test change the screen by assigning `visible`.
        environment.visibleFrame = [this](const QWidget&) { return visible; };
        controller = std::make_unique<Controller>(std::move(environment));
        host.setGeometry(100, 100, 320, 500);
        host.show();
        other.setGeometry(900, 100, 200, 200);
    }
    testing::TemporaryRoot root;
    app::Settings settings{defaults::Defaults::standard()};
    HalvernLanguageSettings language{L10n::State::shared(), settings};
    app::ReduceMotion reduceMotion;
    std::shared_ptr<app::FakeInterfaceCounters> counters = std::make_shared<app::FakeInterfaceCounters>();
    testing::ManualClock wall{1'700'000'000.0};
    testing::ManualClock monotonic{1000.0};
    std::shared_ptr<testing::FakeLiveUsage> usage = std::make_shared<testing::FakeLiveUsage>();
    QRect visible{0, 0, 1440, 900};
    // Frameless, as the menu panel is: its frame is its geometry.
    QWidget host{nullptr, Qt::Tool | Qt::FramelessWindowHint};
    // This window is never shown; it serves only as a non-host for `reposition`.
    QWidget other{nullptr, Qt::Tool | Qt::FramelessWindowHint};
    std::unique_ptr<Controller> controller;
};

TEST(LiveMonitorWindowController, NothingBeforeTheFirstShow) {
    ControllerFixture f;
    f.controller->close();
    // Calls made before any show must do nothing and build no panel.
    f.controller->reposition(&f.host);
    EXPECT_FALSE(f.controller->containsScreenPoint(QPoint(500, 200)));
    EXPECT_FALSE(f.controller->isVisible());
    EXPECT_EQ(f.controller->panel(), nullptr);
    // A show with no host returns before the panel is built.
    f.controller->show(f.usage, nullptr);
    EXPECT_EQ(f.controller->panel(), nullptr);
}

TEST(LiveMonitorWindowController, ShowsBesideTheHostAndClosesWithoutStoppingTheMonitor) {
    ControllerFixture f;
    f.controller->show(f.usage, &f.host);
    auto* panel = f.controller->panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->windowOpacity(), 1.0);
    EXPECT_EQ(f.controller->companionSide(), Side::right);
    EXPECT_EQ(panel->geometry(), QRect(428, 100, 304, 486));
    EXPECT_TRUE(f.controller->monitor().isSampling());
    EXPECT_TRUE(f.controller->containsScreenPoint(QPoint(430, 120)));
    // The frame 428,100 sized 304 by 486 ends at pixel 731,585, so 732 lies outside.
    EXPECT_TRUE(f.controller->containsScreenPoint(QPoint(731, 585)));
    EXPECT_FALSE(f.controller->containsScreenPoint(QPoint(732, 120)));
    EXPECT_FALSE(f.controller->containsScreenPoint(QPoint(300, 120))); // on the host

    f.controller->close();
    EXPECT_FALSE(panel->isVisible());
    EXPECT_FALSE(f.controller->containsScreenPoint(QPoint(430, 120)));
    EXPECT_EQ(f.controller->hostWindow(), nullptr);
    // Closing hides the panel but leaves sampling running.
    EXPECT_TRUE(f.controller->monitor().isSampling());

    // The panel is kept and reused.
    f.controller->show(f.usage, &f.host);
    EXPECT_EQ(f.controller->panel(), panel);
    EXPECT_TRUE(panel->isVisible());
}

TEST(LiveMonitorWindowController, FollowsTheHostAndChangesSidesOnlyWhenItMust) {
    ControllerFixture f;
    f.controller->show(f.usage, &f.host);
    auto* panel = f.controller->panel();

    f.host.move(200, 150);
    // On the right: 200 + 320 + 8 = 528.
    EXPECT_EQ(panel->geometry(), QRect(528, 150, 304, 486));
    // The right side no longer fits: over to the left.
    f.host.move(900, 150);
    EXPECT_EQ(f.controller->companionSide(), Side::left);
    EXPECT_EQ(panel->geometry(), QRect(588, 150, 304, 486));
    // Back where the right would fit again: it stays on the left while the left fits.
    f.host.move(400, 150);
    EXPECT_EQ(f.controller->companionSide(), Side::left);
    EXPECT_EQ(panel->geometry(), QRect(88, 150, 304, 486));

    // A resize recomputes the frame on the current side.
    f.host.resize(320, 200);
    f.host.move(400, 680);
    // With the host now 200 high at y 680, y = min(680, 900 − 8 − 486) = 406, and the left side
    // gives x = 400 − 312 = 88.
    EXPECT_EQ(panel->geometry(), QRect(88, 406, 304, 486));

    // Repositioning keeps the side; for another window it does nothing.
    f.visible = QRect(0, 0, 1440, 600);
    f.controller->reposition(&f.other);
    EXPECT_EQ(panel->geometry(), QRect(88, 406, 304, 486));
    f.controller->reposition(&f.host);
    EXPECT_EQ(f.controller->companionSide(), Side::left);
    // On a visible area 600 high, y = min(680, 600 − 8 − 486) = 106, and the side stays left.
    EXPECT_EQ(panel->geometry(), QRect(88, 106, 304, 486));

    // A closed panel no longer follows.
    f.controller->close();
    f.host.move(100, 100);
    // Close removed the filter, so the host's move leaves the panel where it was.
    EXPECT_EQ(panel->geometry(), QRect(88, 106, 304, 486));
}

TEST(LiveMonitorWindowController, OnAShortScreenTheContentScrolls) {
    ControllerFixture f;
    f.visible = QRect(0, 0, 1440, 400);
    f.host.setGeometry(100, 20, 320, 300);
    f.controller->show(f.usage, &f.host);
    auto* panel = f.controller->panel();
    EXPECT_EQ(panel->height(), 384);
    // Processing events lets the layout give the view the panel's height.
    QApplication::processEvents();
    EXPECT_EQ(f.controller->view()->height(), 384);
    // A positive scroll range shows the content is taller than the 384 pixels it gets.
    EXPECT_GT(f.controller->view()->scrollArea()->verticalScrollBar()->maximum(), 0);
}

TEST(LiveMonitorWindowController, EscapeCloses) {
    ControllerFixture f;
    f.controller->show(f.usage, &f.host);
    QTest::keyClick(f.controller->panel(), Qt::Key_Escape);
    // Escape reaches `onCancel`, and reduced motion makes the close immediate.
    EXPECT_FALSE(f.controller->isVisible());
}

TEST(LiveMonitorWindowController, FadesInAndOutAndAShowDuringTheFadeOutStays) {
    ControllerFixture f;
    f.reduceMotion.setOn(false);
    f.controller->show(f.usage, &f.host);
    auto* panel = f.controller->panel();
    EXPECT_TRUE(panel->isVisible());
    ASSERT_TRUE(testing::processEventsUntil([&] { return panel->windowOpacity() == 1.0; }));

    f.controller->close();
    // The panel stays visible while the fade-out runs, and `finishClose` hides it only at the end.
    EXPECT_TRUE(panel->isVisible()); // fading
    ASSERT_TRUE(testing::processEventsUntil([&] { return !panel->isVisible(); }));
    // `finishClose` restores full opacity after hiding the panel.
    EXPECT_EQ(panel->windowOpacity(), 1.0);

    f.controller->show(f.usage, &f.host);
    f.controller->close();
    f.controller->show(f.usage, &f.host);
    // The fade-out that the second show interrupted is gone, not merely waiting to hide the panel.
    EXPECT_EQ(panel->findChildren<QPropertyAnimation*>().size(), 1);
    // The fade-in deletes itself when it stops, leaving no animations on the panel.
    ASSERT_TRUE(testing::processEventsUntil([&] { return panel->findChildren<QPropertyAnimation*>().empty(); }));
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->windowOpacity(), 1.0);
    EXPECT_EQ(f.controller->hostWindow(), &f.host);
}

} // namespace
} // namespace halvern
