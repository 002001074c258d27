/*
 * Tests for MenuPanelPresenter, each on a fresh fixture: a presenter over a fake status item whose
 * button sits at x 700 on the top edge of the offscreen screen, with hooks that only count
 * refreshes, suspensions and live-monitor closes, and a content widget of a tall label above one
 * button. Tests act through the fake item's clicks, through mouse events built by `mouse` and
 * `drag`, and through direct calls. Timed work such as retries, snapping back and delayed hiding
 * is awaited with `processEventsUntil`, so no result rests on a fixed sleep.
 */
#include "app/shell/presentation/MenuPanelPresenter.h"

#include "app/platform/reduce-motion/ReduceMotion.h"
#include "app/platform/settings/Settings.h"
#include "app/platform/status-item/FakeStatusItem.h"
#include "app/platform/test-support/QtTestSupport.h"
#include "app/shell/panel-window/HalvernMenuPanel.h"
#include "app/shell/panel-window/MenuPanelGeometry.h"
#include "app/shell/panel-window/PanelDismissAffordance.h"
#include "tests/support/TemporaryRoot.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace halvern {
namespace {

// The offscreen platform's one screen, as the presenter sees it.
app::ScreenArea offscreenScreen() {
    // Takes the first screen the desktop reports, the same list the presenter uses while its
    // `screens` is left as the default.
    return app::currentScreens().front();
}

// Sends a mouse event to `target` at a point given in screen coordinates, as the window system
// would after it found the widget under the pointer.
void mouse(QWidget* target, QEvent::Type type, QPoint global, Qt::MouseButtons held) {
    // The local position comes from the global one, so callers work only in screen coordinates. A
    // move carries no button of its own; a press or release carries the left button, and `held`
    // says what is still down afterwards.
    QMouseEvent event(type, QPointF(target->mapFromGlobal(global)), QPointF(global), QPointF(global),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// Press at `from`, move in steps to `to`, release there.
void drag(QWidget* target, QPoint from, QPoint to) {
    mouse(target, QEvent::MouseButtonPress, from, Qt::LeftButton);
    // Four equal moves. A drag from (0, 0) to (0, 40) moves through y 10, 20, 30 and 40, so the
    // panel sees a gradual drag rather than a jump.
    for (int step = 1; step <= 4; ++step) {
        mouse(target, QEvent::MouseMove, from + (to - from) * step / 4, Qt::LeftButton);
    }
    mouse(target, QEvent::MouseButtonRelease, to, Qt::NoButton);
}

// A presenter over a fake status item in the top bar of the offscreen screen, with sample content:
// a label (background for the drag) above a button at the bottom of the list.
class PresenterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Reduce motion starts on so moves complete without animation; the drag test turns it off
        // for one case to watch the glide back.
        reduceMotion.setOn(true);
        // A 24-point button whose centre is x 712 and whose bottom is y 24. The placement checks
        // below derive their expected numbers from these.
        statusItem.geometry = QRect(700, 0, 24, 24);
        PanelPresentationHooks hooks;
        hooks.refreshTraffic = [this] { ++refreshes; };
        hooks.setTrafficPresentationUpdatesSuspended = [this](bool suspended) { suspensions.push_back(suspended); };
        hooks.closeLiveMonitor = [this] { ++liveMonitorCloses; };
        // `liveMonitor` starts as an empty rectangle, so nothing is on the live monitor until a
        // test sets it.
        hooks.liveMonitorContains = [this](QPoint point) { return liveMonitor.contains(point); };
        presenter = std::make_unique<MenuPanelPresenter>(statusItem, settings, reduceMotion, hooks);
        // The pointer comes from `cursor`, so the close-button test decides where the pointer is.
        // `screens` keeps its default unless a test replaces it.
        presenter->cursorPosition = [this] { return cursor; };
        auto* content = new QWidget();
        auto* column = new QVBoxLayout(content);
        label = new QLabel(QStringLiteral("Sample"), content);
        // The label is at least 200 high and takes the layout's stretch. It is the background that
        // drags start on, and it pushes the button to the bottom of the list.
        label->setMinimumHeight(200);
        column->addWidget(label, 1);
        listButton = new QPushButton(QStringLiteral("Switch"), content);
        column->addWidget(listButton);
        // With no margins the button ends at the list's lower edge, which is where the band test
        // checks that the resize band does not overlap it.
        column->setContentsMargins(0, 0, 0, 0);
        QObject::connect(listButton, &QPushButton::clicked, [this] { ++buttonClicks; });
        presenter->configureStatusItem(false);
        presenter->makePanel(content);
    }

    HalvernMenuPanel& panel() const { return *presenter->panel(); }
    // Computed again on every call, so after the panel moves the point moves with it: a point
    // 40,40 inside the label, in screen coordinates.
    QPoint labelPoint(int dx = 0, int dy = 0) const { return label->mapToGlobal(QPoint(40, 40)) + QPoint(dx, dy); }

    // Members are built in declaration order, so the temporary root exists for the whole life of
    // `settings`.
    testing::TemporaryRoot root;
    app::Settings settings{defaults::Defaults::standard()};
    app::ReduceMotion reduceMotion;
    app::FakeStatusItem statusItem;
    // Declared after the status item, settings and reduce-motion objects it holds references to,
    // so it is destroyed before them.
    std::unique_ptr<MenuPanelPresenter> presenter;
    QLabel* label = nullptr;
    QPushButton* listButton = nullptr;
    int refreshes = 0;
    int liveMonitorCloses = 0;
    int buttonClicks = 0;
    std::vector<bool> suspensions;
    QRect liveMonitor;
    QPoint cursor;
};

TEST_F(PresenterFixture, TheStatusIconFollowsTrafficControlAndIgnoresTheSameValue) {
    EXPECT_TRUE(statusItem.isVisible());
    EXPECT_EQ(statusItem.currentToolTip, QStringLiteral("Halvern: full access and traffic accounting"));
    EXPECT_FALSE(statusItem.currentImage.isNull());
    // Counts image changes from here on, so the image set by SetUp does not count.
    const int changes = statusItem.imageChanges;
    presenter->updateStatusIcon(false);
    EXPECT_EQ(statusItem.imageChanges, changes);
    presenter->updateStatusIcon(true);
    EXPECT_EQ(statusItem.imageChanges, changes + 1);
    EXPECT_EQ(statusItem.currentToolTip, QStringLiteral("Halvern: traffic restrictions enabled"));
}

TEST_F(PresenterFixture, AClickShowsThePanelUnderTheButtonAndASecondHidesIt) {
    statusItem.click();
    ASSERT_TRUE(presenter->isPanelShown());
    // 8 points inside the screen's right edge, 11 below the button, at the default height.
    const auto screen = offscreenScreen();
    // Centred under the button (712 − 160 for a 320-wide panel) unless that would come closer than
    // 8 points to the screen's right edge; the top is 11 below the button's bottom, 24.
    const QPoint expected(std::min(712 - 160, screen.visible.right() + 1 - 8 - 320), 24 + 11);
    EXPECT_EQ(panel().pos(), expected);
    EXPECT_EQ(panel().attachmentOrigin, expected);
    EXPECT_EQ(panel().height(), std::min(defaultMenuPanelHeight, menuPanelHeightLimit(screen.visible)));
    EXPECT_TRUE(statusItem.isHighlighted());
    EXPECT_EQ(refreshes, 1);
    EXPECT_TRUE(presenter->isRefreshTimerRunning());

    statusItem.click();
    EXPECT_FALSE(presenter->isPanelShown());
    EXPECT_FALSE(statusItem.isHighlighted());
    EXPECT_FALSE(presenter->isRefreshTimerRunning());
    EXPECT_EQ(liveMonitorCloses, 1);
}

TEST_F(PresenterFixture, ThePanelOpensOnTheScreenOfTheButtonWithAHeightItsScreenTakes) {
    // A stored height far above what any screen can hold, so the result shows the cap imposed by
    // the screen under the button.
    settings.set(menuPanelHeightKey, 2000.0);
    settings.set(menuPanelHeightResetVersionKey, std::int64_t(2));
    presenter->screens = [] {
        return std::vector<app::ScreenArea>{{QRect(0, 0, 800, 600), QRect(0, 24, 800, 576)},
                                            {QRect(800, 0, 1280, 1024), QRect(800, 28, 1280, 996)}};
    };
    statusItem.geometry = QRect(1900, 2, 24, 24);
    presenter->showPanel(MenuPanelPresenter::showAttempts);
    ASSERT_TRUE(presenter->isPanelShown());
    // The button lies on the second screen (x 1900 to 1923, centre 1912). Both the centred x, 1912
    // − 160, and the edge bound, 2080 − 8 − 320, give 1752. The top is the button's bottom, 26,
    // plus 11.
    EXPECT_EQ(panel().attachmentOrigin, QPoint(800 + 1280 - 8 - 320, 26 + 11));
    // The stored 2000 is cut to fit the second screen's visible height of 996, giving 977; the
    // first screen's height plays no part.
    EXPECT_EQ(panel().height(), 996 - 19);
}

TEST_F(PresenterFixture, WithoutAnAnchorThePanelTriesFourTimesAndAClickMeanwhileCancels) {
    statusItem.geometry.reset();
    presenter->showPanel(MenuPanelPresenter::showAttempts);
    // With no anchor the first attempt fails, and a retry is queued instead of the panel being
    // shown.
    EXPECT_TRUE(presenter->isPresentationPending());
    // A toggle while a retry is queued cancels it and does not start a new presentation.
    presenter->togglePanel();
    EXPECT_FALSE(presenter->isPresentationPending());
    EXPECT_FALSE(presenter->isPanelShown());

    presenter->showPanel(MenuPanelPresenter::showAttempts);
    // Lets every retry run out, with no anchor ever found.
    ASSERT_TRUE(testing::processEventsUntil([&] { return !presenter->isPresentationPending(); }));
    EXPECT_FALSE(presenter->isPanelShown());

    // The anchor turns up during the retries: the panel is shown.
    presenter->showPanel(MenuPanelPresenter::showAttempts);
    // Set after `showPanel` has already failed once, so only a later retry can find it.
    statusItem.geometry = QRect(700, 0, 24, 24);
    ASSERT_TRUE(testing::processEventsUntil([&] { return presenter->isPanelShown(); }));
}

TEST_F(PresenterFixture, OnlyAClickAwayFromThePanelTheButtonAndTheLiveMonitorHidesAnAttachedPanel) {
    statusItem.click();
    ASSERT_TRUE(presenter->isPanelShown());
    liveMonitor = QRect(100, 100, 100, 100);
    // Ordered so the one case that hides the panel comes last; each earlier case relies on the
    // panel still being shown.
    const struct {
        const char* name;
        QPoint point;
        bool hides;
    } cases[] = {
        {"on the panel", panel().frameGeometry().center(), false},
        {"on the status button", QPoint(710, 10), false},
        {"on the live monitor", QPoint(150, 150), false},
        {"elsewhere", QPoint(20, 580), true},
    };
    for (const auto& c : cases) {
        presenter->handleOutsideClick(c.point);
        EXPECT_EQ(presenter->isPanelShown(), !c.hides) << c.name;
    }
}

TEST_F(PresenterFixture, AnOpenMenuPausesTheRefreshAndClosingTheLastRefreshesOnce) {
    statusItem.click();
    QMenu first, second;
    // Two menus open at once: the set of open menus holds both, so the refresh stays paused until
    // both have ended.
    presenter->menuDidBeginTracking(&first);
    presenter->menuDidBeginTracking(&second);
    EXPECT_EQ(suspensions.back(), true);
    const int before = refreshes;
    presenter->refreshTrafficAccountingOnTimer();
    EXPECT_EQ(refreshes, before);

    presenter->menuDidEndTracking(&first);
    // Runs any queued work, so a resume posted by the first menu's end would show up in the check
    // below.
    QApplication::processEvents();
    EXPECT_EQ(suspensions.back(), true);
    presenter->menuDidEndTracking(&second);
    // The resume arrives through the event loop, not within `menuDidEndTracking`; it brings
    // exactly one refresh.
    ASSERT_TRUE(testing::processEventsUntil([&] { return suspensions.back() == false; }));
    EXPECT_EQ(refreshes, before + 1);
    presenter->refreshTrafficAccountingOnTimer();
    EXPECT_EQ(refreshes, before + 2);
}

TEST_F(PresenterFixture, ADragWithin48PointsSnapsBackAndOneBeyondDetaches) {
    statusItem.click();
    const QPoint hangs = *panel().attachmentOrigin;

    // 40 points is under the 48-point limit, so the panel stays attached and returns to where it
    // hangs.
    drag(label, labelPoint(), labelPoint(0, 40));
    EXPECT_FALSE(presenter->isPanelDetached());
    ASSERT_TRUE(testing::processEventsUntil([&] { return panel().pos() == hangs; }));

    // With motion: it glides back.
    reduceMotion.setOn(false);
    drag(label, labelPoint(), labelPoint(30, 0));
    // Catches the panel during its animated return, before it arrives.
    ASSERT_TRUE(testing::processEventsUntil([&] { return panel().isSnappingBack(); }, 5));
    ASSERT_TRUE(testing::processEventsUntil([&] { return panel().pos() == hangs && !panel().isSnappingBack(); }));
    reduceMotion.setOn(true);

    // A press that does not move is a click: nothing happens.
    drag(label, labelPoint(), labelPoint());
    EXPECT_EQ(panel().pos(), hangs);

    // 60 points is over the limit: the panel detaches and stays where it was dropped.
    drag(label, labelPoint(), labelPoint(0, 60));
    EXPECT_TRUE(presenter->isPanelDetached());
    QApplication::processEvents();
    EXPECT_EQ(panel().pos(), hangs + QPoint(0, 60));

    // A detached panel stays open on clicks elsewhere.
    presenter->handleOutsideClick(QPoint(5, 590));
    EXPECT_TRUE(presenter->isPanelShown());

    // Dragged back within 48 points it is attached again and snaps home.
    drag(label, labelPoint(), labelPoint(0, -50));
    EXPECT_FALSE(presenter->isPanelDetached());
    ASSERT_TRUE(testing::processEventsUntil([&] { return panel().pos() == hangs; }));
}

TEST_F(PresenterFixture, TheCloseButtonShowsOverADetachedPanelAndHidesIt) {
    statusItem.click();
    // The pointer is placed over the panel before the drag, so the close button has a reason to
    // appear once the panel detaches.
    cursor = panel().frameGeometry().center();
    drag(label, labelPoint(), labelPoint(80, 0));
    ASSERT_TRUE(presenter->isPanelDetached());
    ASSERT_NE(presenter->dismissAffordance(), nullptr);
    EXPECT_TRUE(presenter->dismissAffordance()->isVisible());
    // Its middle 4 points inside the panel's top-left corner.
    EXPECT_EQ(presenter->dismissAffordance()->frameGeometry().topLeft() + QPoint(15, 15),
              panel().frameGeometry().topLeft() + QPoint(4, 4));

    // The pointer leaves far away: it goes after a moment.
    cursor = QPoint(5, 590);
    // Far from the panel, the hover-out starts the delayed hide (350 ms per the header), and the
    // button goes.
    presenter->panelHoverChanged(false);
    ASSERT_TRUE(testing::processEventsUntil([&] { return !presenter->dismissAffordance()->isVisible(); }));

    // Within 6 points of the panel it stays.
    presenter->panelHoverChanged(true);
    // Five points right of the panel's corner is inside the 6-point tolerance, so when the hide
    // timer fires the button is kept.
    cursor = panel().frameGeometry().topRight() + QPoint(5, 0);
    presenter->panelHoverChanged(false);
    ASSERT_TRUE(presenter->isDismissAffordanceHidePending());
    ASSERT_TRUE(testing::processEventsUntil([&] { return !presenter->isDismissAffordanceHidePending(); }));
    QApplication::processEvents();
    EXPECT_TRUE(presenter->dismissAffordance()->isVisible());

    // The affordance's close control is found as its `QToolButton` child.
    auto* button = presenter->dismissAffordance()->findChild<QToolButton*>();
    ASSERT_NE(button, nullptr);
    button->click();
    EXPECT_FALSE(presenter->isPanelShown());
    EXPECT_FALSE(presenter->dismissAffordance()->isVisible());
}

TEST_F(PresenterFixture, ResizingFromTheBandKeepsTheTopEdgeAndTheAttachmentAndStoresTheHeight) {
    statusItem.click();
    const QPoint hangs = *panel().attachmentOrigin;
    auto* band = panel().resizeBand();
    const QPoint grip = band->mapToGlobal(band->rect().center());
    const int before = panel().height();

    // Dragging the band up by 100 shrinks the height by 100. The top edge stays where it is, the
    // panel stays attached, and the new height is stored.
    drag(band, grip, grip + QPoint(0, -100));
    EXPECT_EQ(panel().height(), before - 100);
    EXPECT_EQ(panel().pos(), hangs);
    EXPECT_FALSE(presenter->isPanelDetached());
    EXPECT_EQ(settings.real(menuPanelHeightKey), double(before - 100));

    // A drag far past the screen stops 8 points above the usable area's lower edge.
    const QPoint lower = band->mapToGlobal(band->rect().center());
    drag(band, lower, lower + QPoint(0, 2000));
    const auto visible = offscreenScreen().visible;
    // The larger stretch is bounded by two limits at once: 8 points above the usable area's
    // bottom, and the screen's height limit measured from the panel's top.
    EXPECT_EQ(panel().geometry().bottom() + 1, std::min(visible.bottom() + 1 - 8, hangs.y() + menuPanelHeightLimit(visible)));

    // A reset gives the default height within the screen; the panel still hangs where it did.
    presenter->resetTrafficPanelSize();
    EXPECT_FALSE(settings.real(menuPanelHeightKey).has_value());
    // Without a stored height the default applies, and it is cut to the space between the panel's
    // top and 8 points above the screen's bottom.
    EXPECT_EQ(panel().height(), std::min(defaultMenuPanelHeight, visible.bottom() + 1 - 8 - hangs.y()));
    EXPECT_EQ(panel().pos(), hangs);

    // And a click on the background after all this is still just a click.
    drag(label, labelPoint(), labelPoint());
    EXPECT_FALSE(presenter->isPanelDetached());
    EXPECT_EQ(panel().pos(), hangs);
}

TEST_F(PresenterFixture, TheBandLiesBelowTheListSoItsControlsTakeTheirClicks) {
    statusItem.click();
    // A point on the button's last row, in panel coordinates. It must hit the button itself, not
    // the resize band.
    const auto bottomOfButton = listButton->mapTo(&panel(), QPoint(10, listButton->height() - 1));
    EXPECT_EQ(panel().childAt(bottomOfButton), listButton);
    // The button ends at or above the band's top, so the two do not overlap.
    EXPECT_LE(listButton->mapTo(&panel(), QPoint(0, listButton->height())).y(),
              panel().height() - HalvernMenuPanel::verticalResizeBandHeight);
    const int height = panel().height();
    listButton->click();
    EXPECT_EQ(buttonClicks, 1);
    EXPECT_EQ(panel().height(), height);
}

TEST_F(PresenterFixture, WithoutATrayThePanelIsAnOrdinaryWindow) {
    // Without a button there is no anchor, and the panel is presented as a framed, opaque window.
    statusItem.buttonPresent = false;
    presenter->showPanel(MenuPanelPresenter::showAttempts);
    ASSERT_TRUE(presenter->isPanelShown());
    EXPECT_TRUE(panel().isOrdinaryWindow());
    EXPECT_FALSE(panel().windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_FALSE(panel().testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(presenter->isRefreshTimerRunning());
    // Clicks elsewhere leave it open; closing it hides it.
    presenter->handleOutsideClick(QPoint(1, 1));
    EXPECT_TRUE(presenter->isPanelShown());
    panel().close();
    EXPECT_FALSE(presenter->isPanelShown());
    EXPECT_FALSE(presenter->isRefreshTimerRunning());

    // A tray that turns up later: the panel hangs under it again.
    statusItem.buttonPresent = true;
    // Once the button is back, a click attaches the panel under it again, with the frameless,
    // translucent look.
    statusItem.click();
    ASSERT_TRUE(presenter->isPanelShown());
    EXPECT_FALSE(panel().isOrdinaryWindow());
    EXPECT_TRUE(panel().windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(panel().testAttribute(Qt::WA_TranslucentBackground));
}

} // namespace
} // namespace halvern
