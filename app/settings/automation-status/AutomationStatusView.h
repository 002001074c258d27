#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace halvern {

class AutomationController;
class FirewallCoordinator;

// The menu panel's one-line automation strip: what automation is doing, a quota near or at its limit,
// a change that could not be stored or published, and a button that opens the automation settings.
// Absent (no space taken) while there is nothing to tell. Holds no state; redraws on every published
// change it reads. GUI thread.
class AutomationStatusView : public QWidget {
    Q_OBJECT
public:
    // Tells of the automation of `firewall`; its button runs `openAutomationSettings` (the settings window
    // on the automation section).
    AutomationStatusView(FirewallCoordinator& firewall, std::function<void()> openAutomationSettings,
                         QWidget* parent = nullptr);

    // Whether the row has something to tell.
    static bool isPresent(const AutomationController& controller);

    QLabel* symbol() const { return image; }
    QLabel* text() const { return message; }
    QPushButton* openButton() const { return open; }
    bool isWarning() const { return warning; }
    // The symbol shown: pause.circle.fill while the quota is reached, else slider.horizontal.3.
    const char* symbolName() const { return shownSymbol; }

private:
    void refresh();

    AutomationController& controller;
    QLabel* image;
    QLabel* message;
    QPushButton* open;
    bool warning = false;
    const char* shownSymbol = "slider.horizontal.3";
};

} // namespace halvern
