#pragma once

typedef struct xcb_connection_t xcb_connection_t;

namespace halvern::app {

// Whether the app's windows can have a translucent background here. Translucency needs a 32-bit visual
// (the Composite extension) to give a window an alpha channel: without one Qt paints the window without
// clearing it first, every semi-transparent repaint blends into what was drawn before, and old texts stay
// faintly visible. It also needs a compositing manager to blend the window with what lies below: without
// one the X server shows the transparent pixels as black (the panel's rounded corners were black squares).
// Elsewhere windows are made opaque. Asked on the GUI thread as a window is made.
bool windowsCanBeTranslucent();

// Whether the X server's screen offers a 32-bit TrueColor visual and a compositing manager runs on it
// (one owns the screen's _NET_WM_CM_S<n> selection).
bool canBeTranslucent(xcb_connection_t* connection, int screenNumber);

} // namespace halvern::app
