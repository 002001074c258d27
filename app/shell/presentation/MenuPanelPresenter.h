#pragma once

#include "app/platform/status-item/StatusItemAnchor.h"
#include "app/shell/panel-window/HalvernMenuPanel.h"
#include "app/shell/panel-window/PanelDismissAffordance.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>

#include <functional>
#include <optional>
#include <string>
#include <set>
#include <vector>

class QMenu;

namespace halvern {

namespace app {
class ReduceMotion;
class Settings;
class StatusItem;
} // namespace app // namespace app

// What the panel's presentation asks of the rest of the app: the traffic figures it keeps fresh
// while the panel is shown, and the live monitor that sits beside the panel. Unset hooks do nothing.
struct PanelPresentationHooks {
    // Asks for the traffic of the selected period once.
    std::function<void()> refreshTraffic;
    // Holds back (true) or applies again (false) updates of the panel's figures.
    std::function<void(bool)> setTrafficPresentationUpdatesSuspended;
    std::function<void()> closeLiveMonitor;
    std::function<bool(QPoint)> liveMonitorContains;
    std::function<void(QWidget*)> repositionLiveMonitor;
};

// The status item and the menu panel's presentation: the status icon that shows whether traffic
// control is on; the panel shown under the status button (or, on a desktop without a tray, as an
// ordinary window) and hidden again by a second click or a click elsewhere; its detaching, snapping
// back and close button; and the one-second refresh of its figures while it is shown, paused while
// one of its menus is open. The application's delegate owns it. GUI thread.
class MenuPanelPresenter : public QObject {
    Q_OBJECT
public:
    static constexpr int showAttempts = 3;
    static constexpr int anchorRetryMilliseconds = 150;
    static constexpr int refreshIntervalMilliseconds = 1000;
    static constexpr int dismissAffordanceExitTolerance = 6;
    static constexpr int dismissAffordanceHideDelayMilliseconds = 350;

    MenuPanelPresenter(app::StatusItem& statusItem, app::Settings& settings, const app::ReduceMotion& reduceMotion,
                       PanelPresentationHooks hooks, QObject* parent = nullptr);
    ~MenuPanelPresenter() override;

    // Where the screens are and where the pointer is: the desktop's, unless a test says otherwise.
    std::function<std::vector<app::ScreenArea>()> screens;
    std::function<QPoint()> cursorPosition;

    // Shows the status item, connects its clicks and gives it the icon of `filterEnabled`.
    void configureStatusItem(bool filterEnabled);
    // The icon and tool tip of `filterEnabled`; the same value again changes nothing.
    void updateStatusIcon(bool filterEnabled, std::optional<std::string> warning = std::nullopt);

    // Builds the hidden panel, with `content` in its content slot.
    void makePanel(QWidget* content);
    HalvernMenuPanel* panel() const { return menuPanel; }

    void togglePanel();
    void showPanel(int attemptsRemaining);
    void hidePanel();
    bool isPanelShown() const;
    bool isPresentationPending() const { return pendingPresentation.isActive(); }
    bool isPanelDetached() const { return panelDetached; }

    std::optional<app::StatusItemAnchor> statusItemAnchor() const;

    // A mouse press somewhere outside the app: hides an attached panel unless it was on the panel,
    // the live monitor or the status button.
    void handleOutsideClick(QPoint point);
    // Treats the app losing activation as a click elsewhere, at the pointer's position.
    void observeOutsideClicks();

    void startTrafficRefreshTimer();
    void refreshTrafficAccountingOnTimer();
    bool isRefreshTimerRunning() const { return trafficRefreshTimer.isActive(); }

    // A menu of the panel: while one is open the refresh pauses and the figures stay as they are.
    void observeMenu(QMenu* menu);
    void menuDidBeginTracking(const QObject* menu);
    void menuDidEndTracking(const QObject* menu);

    void panelDragMoved(bool detached);
    void panelDragSettled(bool detached);
    void panelHoverChanged(bool hovering);

    void showDismissAffordance();
    void hideDismissAffordance(bool immediately);
    void scheduleDismissAffordanceHide();
    bool isMouseInDismissRegion() const;
    PanelDismissAffordancePanel* dismissAffordance() const { return affordance; }
    bool isDismissAffordanceHidePending() const { return dismissAffordanceHideTimer.isActive(); }

    // Forgets the stored height and gives the panel the default one, top edge in place.
    void resetTrafficPanelSize();

protected:
    // Redraws the status icon when the desktop's colours change (light and dark).
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setDetached(bool detached);
    void drawStatusIcon();
    void presentOrdinaryWindow();
    void makeDismissAffordance();
    void fadeDismissAffordance(double to, int milliseconds, std::function<void()> done);

    app::StatusItem& statusItem;
    app::Settings& settings;
    const app::ReduceMotion& reduceMotion;
    const PanelPresentationHooks hooks;
    // GUI thread, all of it.
    QPointer<HalvernMenuPanel> menuPanel;
    QTimer pendingPresentation;
    int pendingAttempts = 0;
    QTimer trafficRefreshTimer;
    std::set<const QObject*> openPanelMenus;
    bool panelDetached = false;
    // What the icon shows: traffic control, and what does not enforce it (none while everything does).
    struct StatusIconState {
        bool filterEnabled = false;
        std::optional<std::string> warning;
        friend bool operator==(const StatusIconState&, const StatusIconState&) = default;
    };
    std::optional<StatusIconState> shownStatus;
    QPointer<PanelDismissAffordancePanel> affordance;
    QTimer dismissAffordanceHideTimer;
    QPointer<QVariantAnimation> affordanceFade;
    bool ordinaryWindowPlaced = false;
    QMetaObject::Connection outsideClicks;
};

} // namespace halvern
