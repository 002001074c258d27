/*
 * Keeps one live-monitor coordinator and a panel beside a host window. `show` builds the panel the
 * first time and then reuses it, picks a side, starts sampling with the given provider, places the
 * panel, installs an event filter on the host and fades the panel in. The filter's move and resize
 * events re-place the panel and may switch its side. `close` drops the filter and fades the panel
 * out, and `finishClose` then hides it and forgets the host. The `fade` pointer tracks whichever
 * animation is running, so each new show or close can cancel it first.
 */
#include "app/live-monitor/window/LiveMonitorWindowController.h"

#include "app/live-monitor/views/LiveMonitorView.h"
#include "app/live-monitor/window/FirewallLiveUsage.h"
#include "app/localization/HalvernLanguageSettings.h"
#include "app/localization/HalvernLocaleModifier.h"
#include "app/platform/reduce-motion/ReduceMotion.h"
#include "app/platform/settings/Settings.h"

#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace halvern {

// Escape is consumed even when `onCancel` is unset, so the base class never sees it.
void LiveMonitorPanel::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        if (onCancel) {
            onCancel();
        }
        return;
    }
    PanelWindow::keyPressEvent(event);
}

LiveMonitorWindowController::Environment LiveMonitorWindowController::standardEnvironment(
    app::Settings& settings, HalvernLanguageSettings& language, const app::ReduceMotion& reduceMotion,
    LiveUsageRequest requestLiveUsage) {
    Environment environment;
    environment.monitor = LiveMonitorCoordinator::standardEnvironment(settings);
    environment.settings = &settings;
    environment.language = &language;
    environment.reduceMotion = &reduceMotion;
    environment.requestLiveUsage = std::move(requestLiveUsage);
    // Uses the window's own screen, then the primary screen, then the window's frame when there is
    // no screen at all.
    environment.visibleFrame = [](const QWidget& window) {
        if (auto* screen = window.screen()) {
            return screen->availableGeometry();
        }
        if (auto* primary = QGuiApplication::primaryScreen()) {
            return primary->availableGeometry();
        }
        return window.frameGeometry();
    };
    return environment;
}

// `this->environment` is needed because the parameter has already been moved into the member,
// which is declared before `liveMonitor` and so is built first.
LiveMonitorWindowController::LiveMonitorWindowController(Environment environment, QObject* parent)
    : QObject(parent), environment(std::move(environment)),
      liveMonitor(std::make_unique<LiveMonitorCoordinator>(this->environment.monitor)) {}

// The panel has no parent, so the controller deletes it. The filter is taken off the host first.
LiveMonitorWindowController::~LiveMonitorWindowController() {
    removeHostObservers();
    delete livePanel.data();
}

// Example: a host at x 100 with width 320 on a 1440-wide screen gives hostMaxX 420. Then 420 + 8 +
// 304 = 732 ≤ 1432, so the right side fits.
bool LiveMonitorWindowController::fitsOnSide(CompanionSide side, const QRect& host, const QRect& visible) {
    const int hostMaxX = host.x() + host.width();
    const int visibleMaxX = visible.x() + visible.width();
    if (side == CompanionSide::right) {
        return hostMaxX + gap + panelWidth <= visibleMaxX - screenMargin;
    }
    return host.x() - gap - panelWidth >= visible.x() + screenMargin;
}

LiveMonitorWindowController::CompanionSide LiveMonitorWindowController::preferredSide(const QRect& host,
                                                                                       const QRect& visible) {
    if (fitsOnSide(CompanionSide::right, host, visible)) {
        return CompanionSide::right;
    }
    // When neither side fits, the right is kept, and `panelFrame` then clamps it onto the screen.
    return fitsOnSide(CompanionSide::left, host, visible) ? CompanionSide::left : CompanionSide::right;
}

QRect LiveMonitorWindowController::panelFrame(const QRect& host, CompanionSide side, const QRect& visible) {
    // Example: a visible area 400 high at y 30 gives height min(400 − 16, 486) = 384, and a host
    // top of 40 gives y = min(40, 30 + 400 − 8 − 384) = 38.
    const int height = std::max(0, std::min(visible.height() - 2 * screenMargin, panelMaximumHeight));
    int x = side == CompanionSide::right ? host.x() + host.width() + gap : host.x() - gap - panelWidth;
    x = std::max(x, visible.x() + screenMargin);
    // In a conflict the right edge wins.
    x = std::min(visible.x() + visible.width() - panelWidth - screenMargin, x);
    // The top level with the host's, unless that takes the bottom below the screen's margin.
    const int y = std::min(host.y(), visible.y() + visible.height() - screenMargin - height);
    return {x, y, panelWidth, height};
}

QRect LiveMonitorWindowController::visibleFrameOf(const QWidget& window) const {
    return environment.visibleFrame ? environment.visibleFrame(window) : window.frameGeometry();
}

std::shared_ptr<LiveUsageProvider> LiveMonitorWindowController::usageOf(FirewallCoordinator& firewall) {
    // The provider is reused for as long as the coordinator is the same, because the monitor holds
    // it only weakly and this member keeps it alive.
    if (!firewallUsage || firewallUsage->coordinator() != &firewall) {
        firewallUsage = std::make_shared<FirewallLiveUsage>(firewall, environment.requestLiveUsage);
    }
    return firewallUsage;
}

void LiveMonitorWindowController::startMonitor(FirewallCoordinator& firewall) {
    liveMonitor->start(usageOf(firewall));
}

void LiveMonitorWindowController::stopMonitor() {
    liveMonitor->stop();
}

void LiveMonitorWindowController::show(FirewallCoordinator& firewall, QWidget* hostWindow) {
    show(usageOf(firewall), hostWindow);
}

void LiveMonitorWindowController::makePanel() {
    auto* panel = new LiveMonitorPanel();
    // The panel takes activation when it is shown.
    panel->setAttribute(Qt::WA_ShowWithoutActivating, false);
    QPointer<LiveMonitorWindowController> self(this);
    // The guarded pointer stops the callback from reaching a controller that has already been
    // destroyed.
    panel->onCancel = [self] {
        if (self) {
            self->close();
        }
    };
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new LiveMonitorView(*liveMonitor, *environment.settings, environment.monitor.wallClock, panel);
    layout->addWidget(view);
    new HalvernLocaleModifier(*environment.language, panel);
    panel->resize(panelWidth, panelMaximumHeight);
    livePanel = panel;
    liveView = view;
}

void LiveMonitorWindowController::show(std::shared_ptr<LiveUsageProvider> usage, QWidget* hostWindow) {
    if (hostWindow == nullptr) {
        return;
    }
    if (!livePanel) {
        makePanel();
    }
    // A running fade-out must be cancelled before the panel is shown again, or its end would hide
    // the panel.
    stopFade();
    // The filter is removed while `host` still names the old window, because removal goes through
    // `host`.
    removeHostObservers();
    host = hostWindow;
    side = preferredSide(hostWindow->frameGeometry(), visibleFrameOf(*hostWindow));
    // The monitor keeps the provider weakly; the controller keeps the firewall's, the caller any other.
    liveMonitor->start(usage);
    placePanel();
    observeHostWindow(hostWindow);
    if (environment.reduceMotion->isOn()) {
        livePanel->setWindowOpacity(1);
        livePanel->show();
        livePanel->raise();
        return;
    }
    // Opacity is set to zero before `show`, so the panel never appears at full opacity before the
    // fade starts.
    livePanel->setWindowOpacity(0);
    livePanel->show();
    livePanel->raise();
    // The animation is parented to the panel and deletes itself when it stops, which then clears
    // `fade`.
    auto* animation = new QPropertyAnimation(livePanel, "windowOpacity", livePanel);
    animation->setDuration(fadeInMilliseconds);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    fade = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void LiveMonitorWindowController::placePanel() {
    if (!livePanel || !host) {
        return;
    }
    const auto frame = panelFrame(host->frameGeometry(), side, visibleFrameOf(*host));
    // Geometry is set only when it changes, which avoids redundant moves on every host event.
    if (livePanel->geometry() != frame) {
        livePanel->setGeometry(frame);
    }
}

void LiveMonitorWindowController::stopFade() {
    // A fade stopped here never finishes: a fade-out stopped by a new show hides nothing.
    if (fade) {
        // Disconnecting first means nothing from this fade can reach `finishClose`.
        fade->disconnect(this);
        fade->stop();
        // Deleting here takes the animation off the panel at once. If stopping has already
        // destroyed it, the guarded pointer is null and the delete does nothing.
        delete fade.data();
    }
}

void LiveMonitorWindowController::close() {
    if (!livePanel) {
        return;
    }
    removeHostObservers();
    stopFade();
    // A hidden panel or reduced motion skips the fade and closes at once.
    if (environment.reduceMotion->isOn() || !livePanel->isVisible()) {
        finishClose();
        return;
    }
    auto* animation = new QPropertyAnimation(livePanel, "windowOpacity", livePanel);
    animation->setDuration(fadeOutMilliseconds);
    animation->setEasingCurve(QEasingCurve::InOutCubic);
    // Starting from the current opacity lets a close during a fade-in continue from where that
    // fade stopped.
    animation->setStartValue(livePanel->windowOpacity());
    animation->setEndValue(0.0);
    connect(animation, &QAbstractAnimation::finished, this, &LiveMonitorWindowController::finishClose);
    fade = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void LiveMonitorWindowController::finishClose() {
    if (!livePanel) {
        return;
    }
    livePanel->hide();
    // The opacity is restored so the hidden panel is left fully opaque.
    livePanel->setWindowOpacity(1);
    host = nullptr;
}

void LiveMonitorWindowController::reposition(QWidget* window) {
    // Events for windows other than the current host are ignored.
    if (!isVisible() || window == nullptr || window != host) {
        return;
    }
    placePanel();
    livePanel->raise();
}

bool LiveMonitorWindowController::containsScreenPoint(QPoint point) const {
    return isVisible() && livePanel->frameGeometry().contains(point);
}

bool LiveMonitorWindowController::isVisible() const {
    return livePanel && livePanel->isVisible();
}

void LiveMonitorWindowController::observeHostWindow(QWidget* window) {
    removeHostObservers();
    window->installEventFilter(this);
    observingHost = true;
}

void LiveMonitorWindowController::removeHostObservers() {
    // If the host has already been destroyed, the guarded pointer is null and there is no filter
    // to remove. The flag is cleared either way.
    if (observingHost && host) {
        host->removeEventFilter(this);
    }
    observingHost = false;
}

bool LiveMonitorWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == host.data()) {
        if (event->type() == QEvent::Move) {
            hostWindowDidMove();
        } else if (event->type() == QEvent::Resize) {
            hostWindowDidResize();
        }
    }
    // The base result is returned, so the host still receives its own move and resize events.
    return QObject::eventFilter(watched, event);
}

void LiveMonitorWindowController::hostWindowDidMove() {
    if (!isVisible() || !host) {
        return;
    }
    const auto hostFrame = host->frameGeometry();
    const auto visible = visibleFrameOf(*host);
    const auto other = side == CompanionSide::right ? CompanionSide::left : CompanionSide::right;
    // The panel moves with its host; it changes sides only when its own no longer fits and the
    // other one does.
    if (!fitsOnSide(side, hostFrame, visible) && fitsOnSide(other, hostFrame, visible)) {
        side = other;
    }
    placePanel();
}

void LiveMonitorWindowController::hostWindowDidResize() {
    if (!isVisible() || !host) {
        return;
    }
    placePanel();
}

} // namespace halvern
