#pragma once

#include <QWidget>

#include <functional>

class QAction;
class QLabel;
class QMenu;
class QToolButton;

namespace halvern {

class FilterToggle;
class FirewallCoordinator;

// The top of the panel's list page: the period's traffic as one figure (a click or Command-Shift-T
// cycles total, incoming and outgoing), the session line while traffic control is on, the period
// menu; on one line around them the traffic-control switch, the live monitor's button and the
// actions menu with Settings and Quit. It keeps no state: refresh() shows the coordinator's. GUI thread.
class PanelHeader : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> toggleLiveMonitor;
        std::function<void()> openSettings;
        std::function<void()> quit;
    };

    PanelHeader(FirewallCoordinator& firewall, Actions actions, QWidget* parent = nullptr);

    // Shows the coordinator's state, masking the figure in private mode. With `linesHeld`, the lines that
    // come and go (the session line, the warning) stay as they are, so that the header keeps its height.
    void refresh(bool privateMode, bool linesHeld = false);

    void cycleTrafficHeaderMode();

    // The figure as shown, for tests and screenshots.
    QString figureText() const;
    FilterToggle* filterToggle() const { return toggle; }
    QMenu* periodMenu() const { return periods; }
    QMenu* actionsMenu() const { return actions_; }
    QLabel* sessionLine() const { return session; }
    // What does not enforce the user's decisions now; hidden while everything runs.
    QLabel* enforcementWarning() const { return warning; }

private:
    void fillPeriodMenu();

    FirewallCoordinator& firewall;
    const Actions actions;
    // GUI thread, all of it.
    bool isPrivateMode = false;
    FilterToggle* toggle;
    QToolButton* total;
    QLabel* arrow;
    QLabel* session;
    QToolButton* period;
    QMenu* periods;
    QToolButton* liveMonitor;
    QToolButton* more;
    QMenu* actions_;
    QAction* settingsAction;
    QAction* quitAction;
    QLabel* warning;
};

} // namespace halvern
