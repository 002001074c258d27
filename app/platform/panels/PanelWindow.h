#pragma once

#include <QWidget>

namespace halvern::app {

// A window of the app that floats over others without a frame: a frameless tool window that stays
// on top, has a translucent background (where the display can give it one, see WindowTranslucency.h)
// and takes no place in the task bar. As an ordinary window it has the window manager's frame and
// behaves as any other (for desktops without a tray, where there is nothing for a floating panel to
// hang from). GUI thread.
class PanelWindow : public QWidget {
    Q_OBJECT
public:
    explicit PanelWindow(QWidget* parent = nullptr);

    // Switches between the floating panel and the ordinary window. The window is hidden by the
    // switch, as Qt does whenever the kind of a window changes.
    void setOrdinaryWindow(bool ordinary);
    bool isOrdinaryWindow() const { return ordinary; }

private:
    bool ordinary = false; // GUI thread
};

// The Qt platform plugin the app asks for: its panels must be placed where it puts them, which
// Wayland lets no client do, so the app runs on X11 or XWayland ("xcb") unless the user chose a
// platform (QT_QPA_PLATFORM) or there is no X display. Call before the application object exists.
void chooseWindowPlatform();

} // namespace halvern::app
