#pragma once

typedef struct xcb_connection_t xcb_connection_t;

namespace halvern::app {

// Whether the app's windows can have a translucent background here. An X server without a 32-bit visual
// (no Composite extension) cannot give a window an alpha channel: Qt then paints such a window without
// clearing it first, and every semi-transparent repaint blends into what was drawn before, so old texts
// stay faintly visible. Such windows are made opaque instead. Asked once per process, on the GUI thread.
bool windowsCanBeTranslucent();

// Whether the X server's first screen offers a 32-bit TrueColor visual (what an alpha channel needs).
bool hasArgbVisual(xcb_connection_t* connection);

} // namespace halvern::app
