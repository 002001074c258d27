#pragma once

#include <QPoint>
#include <QRect>

#include <optional>
#include <vector>

namespace halvern::app {

// Which edge of its screen the tray's bar lies along.
enum class BarEdge { top, bottom, left, right };

// A screen: its whole frame and the part windows may use (without panels and bars).
struct ScreenArea {
    QRect frame;
    QRect visible;
};

// The status button's rectangle on screen and the edge of the bar it sits in.
struct StatusItemAnchor {
    QRect button;
    BarEdge edge = BarEdge::top;
    friend bool operator==(const StatusItemAnchor&, const StatusItemAnchor&) = default;
};

// The button's width, when the tray does not tell where it is.
inline constexpr int statusItemLength = 28;
// How far a button may reach past its screen, and past the bar's thickness.
inline constexpr int anchorTolerance = 2;
inline constexpr int anchorThicknessSlack = 4;
// The bar's thickness when the screen's usable area leaves no gap at that edge.
inline constexpr int defaultBarThickness = 24;

// The gap between the screen's frame and its usable area at `edge`, or defaultBarThickness.
int barThickness(const ScreenArea& screen, BarEdge edge);

// Whether `button` can be a status button in a bar of `thickness` along `edge` of the screen
// `screenFrame`: both rectangles non-empty, the button within the screen along the edge (2 points of
// slack), no thicker than the bar plus 4, and its middle within the bar (2 points of slack).
bool isValidStatusItemAnchor(const QRect& button, const QRect& screenFrame, int thickness, BarEdge edge);

// The anchor: the tray's geometry when it gives one, else a 28-point button at the click position
// moved onto the edge of its screen nearest to it. The first screen (in order) and edge at which
// the rectangle passes isValidStatusItemAnchor; nothing when none does.
std::optional<StatusItemAnchor> statusItemAnchor(const std::optional<QRect>& trayGeometry,
                                                 const std::optional<QPoint>& clickPosition,
                                                 const std::vector<ScreenArea>& screens);

// The screens of the running application, in its order.
std::vector<ScreenArea> currentScreens();

} // namespace halvern::app
