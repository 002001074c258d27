/*
 * Computes the menu panel's size and place from a screen's usable area. It covers the height
 * limit, the height read from and written to settings, the top-left corner beside a status button,
 * a test for whether the panel is detached, and the height during a drag-resize. The functions
 * hold no state, and each takes the usable area as an optional rectangle; an absent area falls
 * back to the fixed 800-point limit. menuPanelHeightLimit feeds menuPanelHeight,
 * storeMenuPanelHeight and resizedMenuPanelHeight, so all three agree on the tallest height a
 * screen allows. Only menuPanelHeight and storeMenuPanelHeight touch settings, and menuPanelHeight
 * may write while it reads.
 */
#include "app/shell/panel-window/MenuPanelGeometry.h"

#include "app/platform/settings/Settings.h"

#include <algorithm>
#include <cmath>

namespace halvern {

int menuPanelHeightLimit(const std::optional<QRect>& visibleArea) {
    if (!visibleArea) {
        return menuPanelHeightWithoutScreen;
    }
    // The floor wins over a short screen: a 300-point usable area gives max(300 - 11 - 8, 320) =
    // 320. The limit is therefore never below the smallest height, and the clamps that use it
    // never get an empty range.
    return std::max(visibleArea->height() - menuPanelAnchorGap - menuPanelScreenMargin, smallestMenuPanelHeight);
}

int menuPanelHeight(app::Settings& settings, const std::optional<QRect>& visibleArea) {
    const double stored = settings.real(menuPanelHeightKey).value_or(0);
    // A missing version reads as 0, so a first launch also runs the one-time step below.
    const auto version = settings.integer(menuPanelHeightResetVersionKey).value_or(0);
    if (version <= 1) {
        // Earlier versions stored the smallest height as the default; such panels start anew once.
        if (stored <= smallestMenuPanelHeight) {
            // A missing stored height reads as 0 and is also replaced by the default, which is why
            // a first launch ends with 534 stored.
            settings.set(menuPanelHeightKey, double(defaultMenuPanelHeight));
        }
        // This is written whether or not the height changed, so the step runs at most once per
        // settings store; versions above 1 skip it.
        settings.set(menuPanelHeightResetVersionKey, std::int64_t(2));
    }
    // Read again because the step above may have just written it.
    const double height = settings.real(menuPanelHeightKey).value_or(0);
    const int limit = menuPanelHeightLimit(visibleArea);
    // The test is a negation so that NaN, zero and negative values all take the default.
    if (!(height > 0)) {
        // The default is limited too: 534 against a 381-point limit gives 381.
        return std::min(defaultMenuPanelHeight, limit);
    }
    // Rounded, and kept far from the integer range before it is.
    const double bounded = std::min(double(limit), std::max(height, double(smallestMenuPanelHeight)));
    // Example: a stored 600.4 on a 1033 limit becomes 600, and a stored 1500 becomes 1033.
    return int(std::lround(bounded));
}

void storeMenuPanelHeight(app::Settings& settings, int height, const std::optional<QRect>& visibleArea) {
    // Clamped to the same range menuPanelHeight uses, so the value fits the screen it was set on;
    // another screen clamps it again when it is read.
    const int stored = std::min(menuPanelHeightLimit(visibleArea), std::max(height, smallestMenuPanelHeight));
    settings.set(menuPanelHeightKey, double(stored));
}

QPoint menuPanelOrigin(const app::StatusItemAnchor& anchor, const QRect& visibleArea, QSize panel) {
    const auto& b = anchor.button;
    const int w = panel.width(), h = panel.height();
    // Exclusive edges (x + width), one past QRect::right() and QRect::bottom().
    const int visibleRight = visibleArea.x() + visibleArea.width();
    const int visibleBottom = visibleArea.y() + visibleArea.height();
    // Along the bar: centred on the button, kept 8 points inside; the far side wins.
    const auto along = [](int middle, int size, int start, int end) {
        // Integer halving: a 320-wide panel under a button centred at 1012 starts at 852.
        int position = middle - size / 2;
        if (position <= start + menuPanelScreenMargin) {
            position = start + menuPanelScreenMargin;
        }
        // Example: a button centred at 1902 on a 1920-wide area gives 1742, capped to 1920 - 320 -
        // 8 = 1592.
        return std::min(position, end - size - menuPanelScreenMargin);
    };
    switch (anchor.edge) {
    case app::BarEdge::top: {
        // Placed 11 points below the button's bottom: a button at y 2 and 24 high gives 37.
        int y = b.y() + b.height() + menuPanelAnchorGap;
        // Only the edge away from the bar is clamped. A 400-point panel on an area ending at 424
        // gets 424 - 8 - 400 = 16.
        if (y + h > visibleBottom - menuPanelScreenMargin) {
            y = visibleBottom - menuPanelScreenMargin - h;
        }
        return {along(b.x() + b.width() / 2, w, visibleArea.x(), visibleRight), y};
    }
    case app::BarEdge::bottom: {
        // The panel's bottom edge sits 11 points above the button's top; only the top is clamped,
        // 8 points inside.
        int y = b.y() - menuPanelAnchorGap - h;
        if (y < visibleArea.y() + menuPanelScreenMargin) {
            y = visibleArea.y() + menuPanelScreenMargin;
        }
        return {along(b.x() + b.width() / 2, w, visibleArea.x(), visibleRight), y};
    }
    case app::BarEdge::left: {
        // To the right of a left-bar button; the vertical place comes from along, using the
        // button's middle.
        int x = b.x() + b.width() + menuPanelAnchorGap;
        if (x + w > visibleRight - menuPanelScreenMargin) {
            x = visibleRight - menuPanelScreenMargin - w;
        }
        return {x, along(b.y() + b.height() / 2, h, visibleArea.y(), visibleBottom)};
    }
    case app::BarEdge::right: {
        // To the left of a right-bar button, e.g. 1880 - 11 - 320 = 1549.
        int x = b.x() - menuPanelAnchorGap - w;
        if (x < visibleArea.x() + menuPanelScreenMargin) {
            x = visibleArea.x() + menuPanelScreenMargin;
        }
        return {x, along(b.y() + b.height() / 2, h, visibleArea.y(), visibleBottom)};
    }
    }
    // Reached only for an edge value outside the four cases; the origin is then (0, 0).
    return {};
}

bool isDetachedOrigin(QPoint origin, const std::optional<QPoint>& attachmentOrigin) {
    // With nowhere to hang, the panel counts as detached wherever it is.
    if (!attachmentOrigin) {
        return true;
    }
    // Straight-line distance with a strict comparison: 48 points straight down is still attached,
    // 49 is not, and (35, 35), about 49.5, is detached.
    return std::hypot(double(origin.x() - attachmentOrigin->x()), double(origin.y() - attachmentOrigin->y())) >
           backgroundDragSnapDistance;
}

int resizedMenuPanelHeight(int startHeight, int startPointerY, int pointerY, int top,
                           const std::optional<QRect>& visibleArea) {
    // Starts from the screen-wide limit, then also keeps the lower edge 8 points above the usable
    // area's bottom.
    int limit = menuPanelHeightLimit(visibleArea);
    if (visibleArea) {
        // A top at 500 on an area ending at 1080 gives 1080 - 8 - 500 = 572.
        limit = std::min(limit, visibleArea->y() + visibleArea->height() - menuPanelScreenMargin - top);
    }
    // The pointer's vertical travel since the press is added to the start height: 534 + (700 -
    // 600) = 634.
    const long wanted = long(startHeight) + (long(pointerY) - startPointerY);
    // The minimum is applied last, so the smallest height wins when the room is smaller: a top at
    // 900 leaves 172 points, yet 320 comes back.
    return int(std::max(long(smallestMenuPanelHeight), std::min(long(limit), wanted)));
}

} // namespace halvern
