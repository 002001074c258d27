#include "app/platform/panels/WindowTranslucency.h"

#include <QGuiApplication>
#include <qguiapplication_platform.h>
#include <xcb/xcb.h>

namespace halvern::app {

bool hasArgbVisual(xcb_connection_t* connection) {
    if (connection == nullptr || xcb_connection_has_error(connection) != 0) {
        return false;
    }
    const auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    if (screens.rem == 0) {
        return false;
    }
    for (auto depths = xcb_screen_allowed_depths_iterator(screens.data); depths.rem > 0;
         xcb_depth_next(&depths)) {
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

bool windowsCanBeTranslucent() {
    // A fact of the display the process runs on, which does not change while it runs.
    static const bool translucent = [] {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) {
            return true;
        }
        const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        return x11 != nullptr && hasArgbVisual(x11->connection());
    }();
    return translucent;
}

} // namespace halvern::app
