#pragma once

#include "app/live-monitor/model/LiveMonitorCoordinator.h"
#include "app/live-monitor/views/LiveMonitorView.h"
#include "app/platform/panels/PanelWindow.h"

#include <QObject>
#include <QPointer>
#include <QPropertyAnimation>
#include <QRect>

#include <functional>
#include <memory>

namespace halvern {

namespace app {
class ReduceMotion;
class Settings;
} // namespace app

class FirewallCoordinator;
class FirewallLiveUsage;
class HalvernLanguageSettings;

// The live monitor's floating panel: a frameless tool window that closes on Escape.
class LiveMonitorPanel : public app::PanelWindow {
    Q_OBJECT
public:
    explicit LiveMonitorPanel(QWidget* parent = nullptr) : PanelWindow(parent) {}
    // Run by Escape; nothing when unset.
    std::function<void()> onCancel;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// The owner of the live monitor: its one coordinator for the life of the process, and the panel
// that shows it beside a host window (the menu panel). The panel is built on the first show and then
// reused; it sits on the side of the host where it fits, follows the host's moves and resizes
// (switching sides only when the current one no longer fits), fades in and out (at once under
// reduced motion), and tells the shell whether a screen point lies on it. Closing never stops the
// sampling nor a speed test. GUI thread.
class LiveMonitorWindowController : public QObject {
    Q_OBJECT
public:
    enum class CompanionSide { left, right };

    static constexpr int panelWidth = 304;
    static constexpr int panelMaximumHeight = 486;
    static constexpr int gap = 8;
    static constexpr int screenMargin = 8;
    static constexpr int fadeInMilliseconds = 180;
    static constexpr int fadeOutMilliseconds = 120;

    using LiveUsageRequest = std::function<void(double since, double until,
                                                std::function<void(std::optional<TrafficBridgeUsageReply>)>)>;

    // What the controller works with; the settings, language and reduced motion are required.
    struct Environment {
        LiveMonitorCoordinator::Environment monitor;
        app::Settings* settings = nullptr;
        HalvernLanguageSettings* language = nullptr;
        const app::ReduceMotion* reduceMotion = nullptr;
        // The helper's live-usage query, which the firewall's rows are made from.
        LiveUsageRequest requestLiveUsage;
        // The visible area of the screen a window is on (taskbars and panels left out).
        std::function<QRect(const QWidget& host)> visibleFrame;
    };
    // This machine's counters, clocks, path monitor and screens, with these services.
    static Environment standardEnvironment(app::Settings& settings, HalvernLanguageSettings& language,
                                           const app::ReduceMotion& reduceMotion, LiveUsageRequest requestLiveUsage);

    explicit LiveMonitorWindowController(Environment environment, QObject* parent = nullptr);
    ~LiveMonitorWindowController() override;

    // Starts and stops the coordinator's sampling with the firewall coordinator's live usage.
    void startMonitor(FirewallCoordinator& firewall);
    void stopMonitor();

    // Builds the panel once, puts it beside `host`, starts sampling and fades the panel in. Nothing
    // without a host.
    void show(FirewallCoordinator& firewall, QWidget* host);
    void show(std::shared_ptr<LiveUsageProvider> usage, QWidget* host);
    // Fades the panel out and forgets the host; nothing before the first show.
    void close();
    // Puts the panel beside `window` again on its current side, when `window` is its host.
    void reposition(QWidget* window);
    // Whether the shown panel covers `point` (screen coordinates).
    bool containsScreenPoint(QPoint point) const;
    bool isVisible() const;

    LiveMonitorCoordinator& monitor() const { return *liveMonitor; }
    LiveMonitorPanel* panel() const { return livePanel; }
    LiveMonitorView* view() const { return liveView; }
    CompanionSide companionSide() const { return side; }
    QWidget* hostWindow() const { return host; }

    // The geometry of the panel beside a host on a screen whose visible area is `visible`.
    static bool fitsOnSide(CompanionSide side, const QRect& host, const QRect& visible);
    static CompanionSide preferredSide(const QRect& host, const QRect& visible);
    static QRect panelFrame(const QRect& host, CompanionSide side, const QRect& visible);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void makePanel();
    QRect visibleFrameOf(const QWidget& window) const;
    void observeHostWindow(QWidget* window);
    void removeHostObservers();
    void hostWindowDidMove();
    void hostWindowDidResize();
    void placePanel();
    void finishClose();
    void stopFade();
    std::shared_ptr<LiveUsageProvider> usageOf(FirewallCoordinator& firewall);

    const Environment environment;
    // GUI thread, all of it.
    std::unique_ptr<LiveMonitorCoordinator> liveMonitor;
    QPointer<LiveMonitorPanel> livePanel;
    QPointer<LiveMonitorView> liveView;
    QPointer<QWidget> host;
    CompanionSide side = CompanionSide::right;
    bool observingHost = false;
    QPointer<QPropertyAnimation> fade;
    std::shared_ptr<FirewallLiveUsage> firewallUsage;
};

} // namespace halvern
