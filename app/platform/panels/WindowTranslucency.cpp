/*
 * Decides whether windows may have a translucent background by asking the X server over xcb. The
 * screen must exist, offer a 32-bit TrueColor visual and have a compositing manager.
 * windowsCanBeTranslucent asks only under the xcb platform plugin. Other platforms answer true,
 * and a missing X11 native interface answers false. canBeTranslucent takes the connection and
 * screen number directly, so it can be used against any X server.
 */
#include "app/platform/panels/WindowTranslucency.h"

#include <QGuiApplication>
#include <qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace halvern::app {

namespace {

const xcb_screen_t* screenAt(xcb_connection_t* connection, int screenNumber) {
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Steps forward screenNumber times. For example, asking for screen 1 on a one-screen server
    // steps once, leaves rem at 0 and returns nullptr.
    for (; screens.rem > 0 && screenNumber > 0; --screenNumber) {
        xcb_screen_next(&screens);
    }
    return screens.rem > 0 ? screens.data : nullptr;
}

bool hasArgbVisual(const xcb_screen_t& screen) {
    for (auto depths = xcb_screen_allowed_depths_iterator(&screen); depths.rem > 0; xcb_depth_next(&depths)) {
        // Only depth-32 visuals carry an alpha channel; among them, a TrueColor one is needed.
        if (depths.data->depth != 32) {
            continue;
        }
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
             xcb_visualtype_next(&visuals)) {
            if (visuals.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
                return true;
            }
        }
    }
    return false;
}

// A compositing manager announces itself by owning the selection named after the screen it composites.
bool hasCompositingManager(xcb_connection_t* connection, int screenNumber) {
    // Screen 0 gives "_NET_WM_CM_S0".
    const auto name = "_NET_WM_CM_S" + std::to_string(screenNumber);
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, std::uint16_t(name.size()), name.c_str()),
                              nullptr),
        &std::free);
    // The `1` above asks only for an existing atom: if no client ever interned the name, the reply
    // is XCB_ATOM_NONE and no manager can own it. A null reply means the request failed.
    if (!atom || atom->atom == XCB_ATOM_NONE) {
        return false;
    }
    const std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr),
        &std::free);
    // XCB_WINDOW_NONE means nobody holds the selection.
    return owner && owner->owner != XCB_WINDOW_NONE;
}

} // namespace

bool canBeTranslucent(xcb_connection_t* connection, int screenNumber) {
    // A missing or broken connection answers false before any request is sent.
    if (connection == nullptr || xcb_connection_has_error(connection) != 0) {
        return false;
    }
    const auto* screen = screenAt(connection, screenNumber);
    // Thanks to short-circuiting, the two round trips of the compositing query are made only when
    // the screen and its visual are present.
    return screen != nullptr && hasArgbVisual(*screen) && hasCompositingManager(connection, screenNumber);
}

bool windowsCanBeTranslucent() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        return true;
    }
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr) {
        return false;
    }
    // The screen the display's name chose, which Qt's windows open on.
    char* host = nullptr;
    int display = 0;
    int screenNumber = 0;
    // With nullptr, xcb_parse_display reads DISPLAY. It returns 0 on failure, for example when
    // DISPLAY is unset, and screen 0 is then used. `host` is allocated by the call and freed
    // below.
    if (xcb_parse_display(nullptr, &host, &display, &screenNumber) == 0) {
        screenNumber = 0;
    }
    std::free(host);
    return canBeTranslucent(x11->connection(), screenNumber);
}

} // namespace halvern::app
