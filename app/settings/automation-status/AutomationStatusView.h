#pragma once

// STAND-IN until the settings subsystem builds the automation status row: a plain line with the
// automation controller's status, shown while it has one. The settings subsystem's own row replaces
// this folder.

#include <QLabel>

namespace halvern {

class AutomationController;

class AutomationStatusView : public QLabel {
    Q_OBJECT
public:
    explicit AutomationStatusView(AutomationController& automation, QWidget* parent = nullptr);

private:
    void refresh();
    AutomationController& automation;
};

} // namespace halvern
