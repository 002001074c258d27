#include "app/settings/automation-status/AutomationStatusView.h"

#include "app/automation/controller/AutomationController.h"

namespace halvern {

AutomationStatusView::AutomationStatusView(AutomationController& automation, QWidget* parent)
    : QLabel(parent), automation(automation) {
    // The status may name profiles and networks: plain text.
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    auto small = font();
    small.setPixelSize(11);
    setFont(small);
    setForegroundRole(QPalette::PlaceholderText);
    setContentsMargins(16, 0, 16, 8);
    connect(&automation, &AutomationController::statusChanged, this, &AutomationStatusView::refresh);
    refresh();
}

void AutomationStatusView::refresh() {
    const auto& status = automation.status();
    setText(QString::fromStdString(status));
    setVisible(!status.empty());
}

} // namespace halvern
