#pragma once

#include <QWidget>

#include <functional>

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;

namespace halvern {

class FirewallCoordinator;

// The Traffic Control section: the switch that applies the saved rules, the accounting status, the
// system setup, adding an application, and the two resets (each asked first by the window). Holds
// no state; redraws when the coordinator publishes. GUI thread.
class TrafficControlPage : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> showApplicationPicker;
        std::function<void()> confirmTrafficReset;
        std::function<void()> confirmRulesReset;
    };

    TrafficControlPage(FirewallCoordinator& firewall, Actions actions, QWidget* parent = nullptr);

    // The outcome of the last history reset of this window, shown under the reset buttons (empty: none).
    void setResetOutcome(const QString& text, bool failed);
    // What the last Add Application of this window added, shown under its button (empty: none).
    void setAdditionOutcome(const QString& text);

    QCheckBox* trafficSwitch() const { return apply; }
    QLabel* statusText() const { return status; }
    QPushButton* setupButton() const { return setup; }
    // Shown while set-up is needed.
    QGroupBox* setupSection() const { return setupBox; }
    QPushButton* addApplicationButton() const { return add; }
    QPushButton* resetHistoryButton() const { return resetHistory; }
    QPushButton* resetRulesButton() const { return resetRules; }
    QLabel* resetOutcomeLabel() const { return outcome; }
    QLabel* additionOutcomeLabel() const { return added; }

private:
    void refresh();

    FirewallCoordinator& firewall;
    Actions actions;
    QCheckBox* apply;
    QLabel* status;
    QGroupBox* setupBox;
    QPushButton* setup;
    QPushButton* add;
    QLabel* added;
    QPushButton* resetHistory;
    QPushButton* resetRules;
    QLabel* outcome;
};

} // namespace halvern
