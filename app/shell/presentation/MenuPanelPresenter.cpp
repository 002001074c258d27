/*
 * Shows and hides the menu panel for the status item and keeps its side pieces in step: the status
 * icon and tooltip, a timer that refreshes traffic figures, and the close button of a detached
 * panel. makePanel must run before togglePanel or showPanel do anything; the close button is made
 * on first need. showPanel finds the status button's screen, sizes the panel from settings and
 * places it beside the button, retrying on a timer while no anchor exists, or shows an ordinary
 * window when there is no button. hidePanel stops the timers, closes the live monitor, clears
 * tracked menus and hides both windows. Outside work goes through hooks, each skipped when empty.
 */
#include "app/shell/presentation/MenuPanelPresenter.h"

#include "app/platform/reduce-motion/ReduceMotion.h"
#include "app/platform/settings/Settings.h"
#include "app/platform/status-item/StatusItem.h"
#include "app/shell/icons/Artwork.h"
#include "app/shell/panel-window/HalvernMenuPanel.h"
#include "app/shell/panel-window/MenuPanelGeometry.h"
#include "app/shell/panel-window/PanelDismissAffordance.h"
#include "platform/log/Logger.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QVariantAnimation>

namespace halvern {
namespace {

constexpr double statusImageWidth = 26.8;
constexpr double statusImageHeight = 18;
constexpr int affordanceFadeInMilliseconds = 160;
constexpr int affordanceFadeOutMilliseconds = 120;

// The shell's few messages go to the log without a subsystem or category.
const Logger& shellLog() {
    static const Logger logger("", "");
    return logger;
}

std::string describe(const QRect& r) {
    // Doubled braces are literal in fmt: a rect at (0, 28), 1920 by 1052, prints as {{0, 28},
    // {1920, 1052}}.
    return fmt::format("{{{{{}, {}}}, {{{}, {}}}}}", r.x(), r.y(), r.width(), r.height());
}

template <typename Hook, typename... Arguments>
void call(const Hook& hook, Arguments&&... arguments) {
    // An empty hook is skipped, so any member of PanelPresentationHooks may be left unset.
    if (hook) {
        hook(std::forward<Arguments>(arguments)...);
    }
}

} // namespace

MenuPanelPresenter::MenuPanelPresenter(app::StatusItem& statusItem, app::Settings& settings,
                                       const app::ReduceMotion& reduceMotion, PanelPresentationHooks hooks,
                                       QObject* parent)
    : QObject(parent), screens(app::currentScreens), cursorPosition([] { return QCursor::pos(); }),
      statusItem(statusItem), settings(settings), reduceMotion(reduceMotion), hooks(std::move(hooks)) {
    pendingPresentation.setSingleShot(true);
    // A retry uses the count showPanel left in pendingAttempts.
    connect(&pendingPresentation, &QTimer::timeout, this, [this] { showPanel(pendingAttempts); });
    trafficRefreshTimer.setInterval(refreshIntervalMilliseconds);
    // Runs while the panel is shown; ticks are skipped while a panel menu is open.
    connect(&trafficRefreshTimer, &QTimer::timeout, this, &MenuPanelPresenter::refreshTrafficAccountingOnTimer);
    dismissAffordanceHideTimer.setSingleShot(true);
    connect(&dismissAffordanceHideTimer, &QTimer::timeout, this, [this] {
        // The pointer may have come back since the hide was scheduled; the fade-out starts only if
        // it has not.
        if (!isMouseInDismissRegion()) {
            hideDismissAffordance(false);
        }
    });
}

MenuPanelPresenter::~MenuPanelPresenter() {
    disconnect(outsideClicks);
    // The close button is a child window of the panel, so it is deleted first.
    delete affordance;
    delete menuPanel;
}

void MenuPanelPresenter::configureStatusItem(bool filterEnabled) {
    if (statusItem.hasButton()) {
        // UniqueConnection keeps repeated calls from toggling the panel more than once per
        // activation.
        connect(&statusItem, &app::StatusItem::activated, this, &MenuPanelPresenter::togglePanel,
                Qt::UniqueConnection);
        qApp->removeEventFilter(this);
        // Removed and then installed, so repeated calls leave a single filter for palette changes.
        qApp->installEventFilter(this);
    }
    // Made visible with its picture in place: a tray shows nothing of an item without one.
    updateStatusIcon(filterEnabled);
    statusItem.setVisible(true);
}

void MenuPanelPresenter::updateStatusIcon(bool filterEnabled, std::optional<std::string> warning) {
    StatusIconState state{filterEnabled, std::move(warning)};
    // An equal state, warning text included, skips the redraw.
    if (shownStatus == state) {
        return;
    }
    shownStatus = std::move(state);
    drawStatusIcon();
}

bool MenuPanelPresenter::eventFilter(QObject* watched, QEvent* event) {
    // Requires a shown status, because drawStatusIcon reads it without a check.
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange && shownStatus) {
        drawStatusIcon();
    }
    return QObject::eventFilter(watched, event);
}

void MenuPanelPresenter::drawStatusIcon() {
    // While something does not enforce traffic control, the item shows full access: that is what holds.
    const bool restricted = shownStatus->filterEnabled && !shownStatus->warning;
    const auto* asset = restricted ? restrictedTrafficStatusImage : fullAccessStatusImage;
    // Set as they stand: these two texts are not translated.
    auto text = shownStatus->filterEnabled ? QStringLiteral("Halvern: traffic restrictions enabled")
                                           : QStringLiteral("Halvern: full access and traffic accounting");
    if (shownStatus->warning) {
        // A warning replaces either text.
        text = QStringLiteral("Halvern: ") + QString::fromStdString(*shownStatus->warning);
    }
    // A picture that cannot be made leaves an empty icon.
    statusItem.setImage(statusItemImage(QString::fromLatin1(asset), statusImageWidth, statusImageHeight).value_or(QIcon()));
    statusItem.setToolTip(text);
}

void MenuPanelPresenter::makePanel(QWidget* content) {
    // Created without a parent; the destructor deletes it.
    auto* panel = new HalvernMenuPanel(settings, reduceMotion);
    panel->setObjectName(QStringLiteral("menuPanel"));
    panel->setWindowTitle(QStringLiteral("Halvern"));
    if (content != nullptr) {
        panel->setContent(content);
    }
    panel->onBackgroundDragMoved = [this](bool detached) { panelDragMoved(detached); };
    panel->onBackgroundDragSettled = [this](bool detached) { panelDragSettled(detached); };
    connect(panel, &HalvernMenuPanel::hoverChanged, this, &MenuPanelPresenter::panelHoverChanged);
    connect(panel, &HalvernMenuPanel::closeRequested, this, &MenuPanelPresenter::hidePanel);
    const auto visible = panel->visibleArea();
    // This limit comes from the panel's current screen; showPanel sets it again for the button's
    // screen.
    panel->setMaximumHeight(menuPanelHeightLimit(visible));
    // menuPanelHeight may run its one-time settings step here.
    panel->resize(menuPanelWidth, menuPanelHeight(settings, visible));
    menuPanel = panel;
}

bool MenuPanelPresenter::isPanelShown() const {
    return menuPanel && menuPanel->isVisible();
}

void MenuPanelPresenter::togglePanel() {
    if (!menuPanel) {
        return;
    }
    // A show waiting on an anchor retry counts as shown, so a second click cancels it instead of
    // queuing another.
    if (isPanelShown() || isPresentationPending()) {
        hidePanel();
    } else {
        // Up to showAttempts retries follow this first try, each after anchorRetryMilliseconds
        // with one fewer left.
        showPanel(showAttempts);
    }
}

std::optional<app::StatusItemAnchor> MenuPanelPresenter::statusItemAnchor() const {
    if (!statusItem.isVisible() || !statusItem.hasButton()) {
        return std::nullopt;
    }
    // No anchor unless the item is visible and has a button.
    return app::statusItemAnchor(statusItem.buttonGeometry(), statusItem.lastClickPosition(), screens());
}

void MenuPanelPresenter::showPanel(int attemptsRemaining) {
    pendingPresentation.stop();
    if (!menuPanel) {
        return;
    }
    if (!statusItem.hasButton()) {
        presentOrdinaryWindow();
        return;
    }
    const auto anchor = statusItemAnchor();
    std::optional<app::ScreenArea> screen;
    if (anchor) {
        // The first screen whose frame holds the button's centre decides the panel's limit, height
        // and place.
        for (const auto& candidate : screens()) {
            if (candidate.frame.contains(anchor->button.center())) {
                screen = candidate;
                break;
            }
        }
    }
    if (!anchor || !screen) {
        // With no attempts left the show is given up and only logged.
        if (attemptsRemaining <= 0) {
            shellLog().log("Halvern panel not shown: no valid menu-bar anchor");
            return;
        }
        pendingAttempts = attemptsRemaining - 1;
        pendingPresentation.start(anchorRetryMilliseconds);
        return;
    }
    // A panel that was made an ordinary window becomes a panel again once a button exists.
    if (menuPanel->isOrdinaryWindow()) {
        menuPanel->setOrdinaryWindow(false);
    }
    menuPanel->setMaximumHeight(menuPanelHeightLimit(screen->visible));
    menuPanel->resize(menuPanelWidth, menuPanelHeight(settings, screen->visible));
    const QPoint origin = menuPanelOrigin(*anchor, screen->visible, menuPanel->size());
    setDetached(false);
    // Every show starts attached, with no close button.
    hideDismissAffordance(true);
    menuPanel->move(origin);
    // Kept so a later drag can measure how far the panel has moved from here.
    menuPanel->attachmentOrigin = origin;
    shellLog().log("Halvern menu panel attached: button={} panel={}", describe(anchor->button),
                   describe(QRect(origin, menuPanel->size())));

    // Figures are refreshed once before showing, then on the timer.
    call(hooks.refreshTraffic);
    startTrafficRefreshTimer();
    menuPanel->show();
    menuPanel->raise();
    menuPanel->activateWindow();
    statusItem.setHighlighted(true);
}

void MenuPanelPresenter::presentOrdinaryWindow() {
    // A desktop without a tray: the panel is an ordinary window that the window manager places,
    // moves and closes.
    if (!menuPanel->isOrdinaryWindow()) {
        menuPanel->setOrdinaryWindow(true);
    }
    setDetached(false);
    hideDismissAffordance(true);
    menuPanel->attachmentOrigin.reset();
    // Sized and centred only on the first ordinary show; later shows keep wherever the window was
    // left.
    if (!ordinaryWindowPlaced) {
        const auto visible = menuPanel->visibleArea();
        menuPanel->setMaximumHeight(menuPanelHeightLimit(visible));
        menuPanel->resize(menuPanelWidth, menuPanelHeight(settings, visible));
        if (visible) {
            // The area's centre less half the panel's size.
            menuPanel->move(visible->center() - QPoint(menuPanel->width() / 2, menuPanel->height() / 2));
        }
        ordinaryWindowPlaced = true;
    }
    call(hooks.refreshTraffic);
    startTrafficRefreshTimer();
    menuPanel->show();
    menuPanel->raise();
    menuPanel->activateWindow();
}

void MenuPanelPresenter::hidePanel() {
    pendingPresentation.stop();
    trafficRefreshTimer.stop();
    // The live monitor closes, tracked menus are forgotten and suspended figure updates are
    // released together with the panel.
    call(hooks.closeLiveMonitor);
    openPanelMenus.clear();
    call(hooks.setTrafficPresentationUpdatesSuspended, false);
    panelDetached = false;
    hideDismissAffordance(true);
    if (menuPanel) {
        menuPanel->hide();
    }
    statusItem.setHighlighted(false);
}

void MenuPanelPresenter::handleOutsideClick(QPoint point) {
    // Outside clicks close only an attached panel hanging from the status button; a detached panel
    // or an ordinary window stays.
    if (!isPanelShown() || panelDetached || menuPanel->isOrdinaryWindow()) {
        return;
    }
    // Clicks in the panel, the live monitor or the status button itself are ignored; the button's
    // own activation toggles the panel instead.
    if (menuPanel->frameGeometry().contains(point)) {
        return;
    }
    if (hooks.liveMonitorContains && hooks.liveMonitorContains(point)) {
        return;
    }
    const auto anchor = statusItemAnchor();
    // A click that cannot be placed against the button keeps the panel.
    if (!anchor || anchor->button.contains(point)) {
        return;
    }
    hidePanel();
}

void MenuPanelPresenter::observeOutsideClicks() {
    disconnect(outsideClicks);
    // The desktop tells an application of no clicks in others; a click elsewhere takes activation
    // away from the app, and that is heard.
    outsideClicks = connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive) {
            // The pointer's position at the moment activation is lost is taken as the click's
            // place.
            handleOutsideClick(cursorPosition());
        }
    });
}

void MenuPanelPresenter::startTrafficRefreshTimer() {
    // Not restarted when already running, so a repeated show does not push the next tick back.
    if (!trafficRefreshTimer.isActive()) {
        trafficRefreshTimer.start();
    }
}

void MenuPanelPresenter::refreshTrafficAccountingOnTimer() {
    // Figures are held while any panel menu is open, so they do not change beneath it.
    if (!openPanelMenus.empty()) {
        return;
    }
    call(hooks.refreshTraffic);
}

void MenuPanelPresenter::observeMenu(QMenu* menu) {
    connect(menu, &QMenu::aboutToShow, this, [this, menu] { menuDidBeginTracking(menu); });
    connect(menu, &QMenu::aboutToHide, this, [this, menu] { menuDidEndTracking(menu); });
    // destroyed also ends tracking, so a menu deleted while open cannot keep updates suspended.
    connect(menu, &QObject::destroyed, this, [this](QObject* gone) { menuDidEndTracking(gone); });
}

void MenuPanelPresenter::menuDidBeginTracking(const QObject* menu) {
    // Menus opened while the panel is hidden are never tracked.
    if (!isPanelShown()) {
        return;
    }
    openPanelMenus.insert(menu);
    call(hooks.setTrafficPresentationUpdatesSuspended, true);
}

void MenuPanelPresenter::menuDidEndTracking(const QObject* menu) {
    // erase returns 0 for an untracked menu, such as one already ended by aboutToHide before
    // destroyed; the release waits for the last tracked menu.
    if (openPanelMenus.erase(menu) == 0 || !openPanelMenus.empty()) {
        return;
    }
    // A turn later: a menu that opens right after another closes keeps the figures held.
    QTimer::singleShot(0, this, [this] {
        if (!openPanelMenus.empty()) {
            return;
        }
        call(hooks.setTrafficPresentationUpdatesSuspended, false);
        if (isPanelShown()) {
            call(hooks.refreshTraffic);
        }
    });
}

void MenuPanelPresenter::setDetached(bool detached) {
    // Only a change goes on, so the live monitor is repositioned once per switch.
    if (detached == panelDetached) {
        return;
    }
    panelDetached = detached;
    if (menuPanel) {
        call(hooks.repositionLiveMonitor, menuPanel.data());
    }
}

void MenuPanelPresenter::panelDragMoved(bool detached) {
    setDetached(detached);
    if (detached && menuPanel) {
        showDismissAffordance();
    } else {
        hideDismissAffordance(true);
    }
}

void MenuPanelPresenter::panelDragSettled(bool detached) {
    setDetached(detached);
    if (detached && menuPanel) {
        // The close button follows whether the pointer is over the panel now, as if a hover event
        // had arrived.
        panelHoverChanged(menuPanel->frameGeometry().contains(cursorPosition()));
    } else {
        hideDismissAffordance(true);
    }
}

void MenuPanelPresenter::panelHoverChanged(bool hovering) {
    if (panelDetached && isPanelShown()) {
        if (hovering) {
            showDismissAffordance();
        } else {
            scheduleDismissAffordanceHide();
        }
        return;
    }
    hideDismissAffordance(true);
}

void MenuPanelPresenter::makeDismissAffordance() {
    // Parented to the panel, so it goes with it; the view fills it from (0, 0).
    auto* button = new PanelDismissAffordancePanel(menuPanel);
    auto* view = new PanelDismissAffordanceView(
        [guard = QPointer(this)] {
            if (guard) {
                guard->hidePanel();
            }
        },
        [guard = QPointer(this)](bool hovering) {
            if (!guard) {
                return;
            }
            if (hovering) {
                guard->showDismissAffordance();
            } else {
                guard->scheduleDismissAffordanceHide();
            }
        },
        button);
    view->move(0, 0);
    affordance = button;
}

void MenuPanelPresenter::fadeDismissAffordance(double to, int milliseconds, std::function<void()> done) {
    // Any running fade is ended before a new one starts.
    if (affordanceFade) {
        affordanceFade->stop();
        delete affordanceFade;
    }
    // With reduced motion, the opacity jumps and done runs at once.
    if (reduceMotion.isOn()) {
        affordance->setWindowOpacity(to);
        call(done);
        return;
    }
    auto* fade = new QVariantAnimation(this);
    fade->setDuration(milliseconds);
    fade->setEasingCurve(QEasingCurve::OutCubic);
    fade->setStartValue(affordance->windowOpacity());
    fade->setEndValue(to);
    // The guarded button is checked in case it is gone mid-fade.
    connect(fade, &QVariantAnimation::valueChanged, affordance, [button = affordance](const QVariant& value) {
        if (button) {
            button->setWindowOpacity(value.toDouble());
        }
    });
    connect(fade, &QVariantAnimation::finished, this, [done = std::move(done)] { call(done); });
    affordanceFade = fade;
    // Deletes itself once stopped.
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void MenuPanelPresenter::showDismissAffordance() {
    if (!menuPanel) {
        return;
    }
    dismissAffordanceHideTimer.stop();
    if (!affordance) {
        makeDismissAffordance();
    }
    // Its middle 4 points right of and below the panel's top-left corner; it follows the panel.
    const QPoint corner = menuPanel->frameGeometry().topLeft();
    // The side is 30, so the top-left sits 15 - 4 = 11 points up and left of the panel's corner,
    // putting the middle 4 points inside.
    affordance->move(corner - QPoint(PanelDismissAffordancePanel::side / 2 - 4, PanelDismissAffordancePanel::side / 2 - 4));
    // A fade towards less than full opacity counts as fading out, and showing again turns it back.
    const bool fadingOut = affordanceFade && affordanceFade->endValue().toDouble() < 1;
    if (affordance->isVisible() && !fadingOut) {
        return;
    }
    if (!affordance->isVisible()) {
        // A hidden button fades in from transparent; one fading out fades back from its current
        // opacity.
        affordance->setWindowOpacity(0);
        affordance->show();
        affordance->raise();
    }
    fadeDismissAffordance(1, affordanceFadeInMilliseconds, nullptr);
}

void MenuPanelPresenter::hideDismissAffordance(bool immediately) {
    dismissAffordanceHideTimer.stop();
    if (!affordance || !affordance->isVisible()) {
        return;
    }
    if (immediately) {
        if (affordanceFade) {
            affordanceFade->stop();
            delete affordanceFade;
        }
        // Left at full opacity once hidden, as the end of the fade-out does too.
        affordance->setWindowOpacity(1);
        affordance->hide();
        return;
    }
    // A gradual hide is skipped while the pointer is near the panel or the button.
    if (isMouseInDismissRegion()) {
        return;
    }
    fadeDismissAffordance(0, affordanceFadeOutMilliseconds, [button = affordance] {
        if (button) {
            button->hide();
            button->setWindowOpacity(1);
        }
    });
}

void MenuPanelPresenter::scheduleDismissAffordanceHide() {
    // Each call restarts the delay; showDismissAffordance and hideDismissAffordance stop it.
    dismissAffordanceHideTimer.start(dismissAffordanceHideDelayMilliseconds);
}

bool MenuPanelPresenter::isMouseInDismissRegion() const {
    if (!isPanelShown()) {
        return false;
    }
    QRect region = menuPanel->frameGeometry();
    if (affordance && affordance->isVisible()) {
        region = region.united(affordance->frameGeometry());
    }
    // Grown by the tolerance on every side, so a pointer just outside still counts as inside.
    const int grow = dismissAffordanceExitTolerance;
    return region.adjusted(-grow, -grow, grow, grow).contains(cursorPosition());
}

void MenuPanelPresenter::resetTrafficPanelSize() {
    // Removed rather than set, so the next menuPanelHeight call gives the default, limited to the
    // screen.
    settings.remove(menuPanelHeightKey);
    if (!menuPanel) {
        return;
    }
    // The default height, within the screen below the panel's top edge, which stays where it is.
    const int height =
        resizedMenuPanelHeight(defaultMenuPanelHeight, 0, 0, menuPanel->geometry().y(), menuPanel->visibleArea());
    menuPanel->setHeightKeepingTop(height);
}

} // namespace halvern
