#pragma once

#include <QObject>

class QWidget;

namespace halvern::settings {

// Scrolling over a settings page moves the page, never a control under the pointer that the user has not
// chosen: while a combo box, spin box or slider of `window` is not focused, the wheel goes to the scroll
// area around it instead. Lives as long as the window (its child); watches the application's events
// for the window's controls. GUI thread.
class UnfocusedWheelGuard : public QObject {
    Q_OBJECT
public:
    explicit UnfocusedWheelGuard(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* window;
};

} // namespace halvern::settings
