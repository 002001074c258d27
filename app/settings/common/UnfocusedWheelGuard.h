#pragma once

#include <QObject>

namespace halvern::settings {

// Scrolling moves the page, never a control under the pointer that the user has not chosen: in every
// window of the app, while a combo box, spin box or slider is not focused, the wheel goes to the scroll
// area around it instead. Qt lets a wheel passing over a combo or spin box focus it before any event
// filter sees the event, so such controls take the focus from the keyboard and clicks only. One guard
// serves the whole application; GUI thread.
class UnfocusedWheelGuard : public QObject {
    Q_OBJECT
public:
    // Installs the application's guard (owned by the application); later calls do nothing.
    static void install();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    UnfocusedWheelGuard();
};

} // namespace halvern::settings
