#pragma once

#include "app/platform/status-item/StatusItemAnchor.h"

#include <QPoint>
#include <QRect>
#include <QSize>

#include <optional>

namespace halvern::app {
class Settings;
}

namespace halvern {

inline constexpr int menuPanelWidth = 320;
inline constexpr int smallestMenuPanelHeight = 320;
inline constexpr int defaultMenuPanelHeight = 534;
// Between the status button and the panel, and between the panel and the screen's edges.
inline constexpr int menuPanelAnchorGap = 11;
inline constexpr int menuPanelScreenMargin = 8;
// The height when the panel's screen is unknown.
inline constexpr int menuPanelHeightWithoutScreen = 800;
// A panel released this close to where it hangs under the status item goes back there.
inline constexpr double backgroundDragSnapDistance = 48;

inline constexpr const char* menuPanelHeightKey = "halvern.menuPanelHeight";
inline constexpr const char* menuPanelHeightResetVersionKey = "halvern.menuPanelHeightResetVersion";

// The tallest panel a screen with this usable area takes: its height less the gap and the margin,
// but at least the smallest height; 800 without a screen.
int menuPanelHeightLimit(const std::optional<QRect>& visibleArea);

// The height to give the panel on a screen with this usable area: the stored height, between the
// smallest height and the screen's limit; the default (also limited) when none is stored. Runs the
// one-time move of old heights of 320 or less to the default.
int menuPanelHeight(app::Settings& settings, const std::optional<QRect>& visibleArea);

// Stores the height a resize ended at, between the smallest height and the limit.
void storeMenuPanelHeight(app::Settings& settings, int height, const std::optional<QRect>& visibleArea);

// Where the panel's top-left corner goes for a button anchored along an edge of a screen with this
// usable area: beside the button on the screen's side, centred on it, 8 points inside the usable
// area where it would leave it (the edge away from the bar wins when the panel cannot fit).
QPoint menuPanelOrigin(const app::StatusItemAnchor& anchor, const QRect& visibleArea, QSize panel);

// Whether a panel at `origin` counts as pulled away from `attachmentOrigin` (none: it hangs nowhere).
bool isDetachedOrigin(QPoint origin, const std::optional<QPoint>& attachmentOrigin);

// The height of a panel being resized from its lower edge: the height at the press plus how far the
// pointer moved down, between the smallest height and the limit, and short enough that the lower
// edge stays 8 points inside the usable area below `top` (where the smallest height allows).
int resizedMenuPanelHeight(int startHeight, int startPointerY, int pointerY, int top,
                           const std::optional<QRect>& visibleArea);

} // namespace halvern
