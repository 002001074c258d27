/*
 * Works out where the status button is on screen and which screen edge its bar runs along.
 * statusItemAnchor uses the tray's rectangle when it has one. Otherwise it builds a
 * statusItemLength-wide button in the bar nearest the click, sized by barThickness. Either
 * rectangle must then pass isValidStatusItemAnchor against some screen and edge. span restates a
 * rectangle relative to one edge, so each check is written once for all four edges.
 */
#include "app/platform/status-item/StatusItemAnchor.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace halvern::app {
namespace {

// The order matters: the click distances and the bar search index by it, and ties go to top, then
// bottom, left, right.
constexpr BarEdge allEdges[] = {BarEdge::top, BarEdge::bottom, BarEdge::left, BarEdge::right};

// A rectangle measured against one edge of the screen: its extent along the edge, and across it as
// the distance from the edge inwards.
struct EdgeSpan {
    // Ends are exclusive (start plus size); across values grow inwards and go negative outside the
    // screen.
    long alongStart, alongEnd, acrossStart, acrossEnd;
};

EdgeSpan span(const QRect& r, const QRect& screen, BarEdge edge) {
    // Sums are taken in long, so x plus width cannot overflow int.
    const long left = r.x(), right = long(r.x()) + r.width(), top = r.y(), bottom = long(r.y()) + r.height();
    const long screenRight = long(screen.x()) + screen.width(), screenBottom = long(screen.y()) + screen.height();
    switch (edge) {
    case BarEdge::top: return {left, right, top - screen.y(), bottom - screen.y()};
    case BarEdge::bottom: return {left, right, screenBottom - bottom, screenBottom - top};
    case BarEdge::left: return {top, bottom, left - screen.x(), right - screen.x()};
    case BarEdge::right: return {top, bottom, screenRight - right, screenRight - left};
    }
    return {};
}

bool isHorizontal(BarEdge edge) {
    return edge == BarEdge::top || edge == BarEdge::bottom;
}

} // namespace

// For example, a frame starting at y 0 with a usable area starting at y 28 gives 28 at the top; a
// zero or negative gap gives 24.
int barThickness(const ScreenArea& screen, BarEdge edge) {
    const auto& f = screen.frame;
    const auto& v = screen.visible;
    int gap = 0;
    switch (edge) {
    case BarEdge::top: gap = v.y() - f.y(); break;
    case BarEdge::bottom: gap = (f.y() + f.height()) - (v.y() + v.height()); break;
    case BarEdge::left: gap = v.x() - f.x(); break;
    case BarEdge::right: gap = (f.x() + f.width()) - (v.x() + v.width()); break;
    }
    return gap > 0 ? gap : defaultBarThickness;
}

// Returns false at the first failed check: the sizes, then the extent along the edge, then the
// thickness, then the middle.
bool isValidStatusItemAnchor(const QRect& button, const QRect& screenFrame, int thickness, BarEdge edge) {
    if (button.width() <= 0 || button.height() <= 0 || screenFrame.width() <= 0 || screenFrame.height() <= 0 ||
        thickness <= 0) {
        return false;
    }
    const auto b = span(button, screenFrame, edge);
    const auto s = span(screenFrame, screenFrame, edge);
    // For example, with a 1920-wide frame a 28-wide button at x 1894 ends at 1922 and passes,
    // while one at x 1895 ends at 1923 and fails.
    if (b.alongStart < s.alongStart - anchorTolerance || b.alongEnd > s.alongEnd + anchorTolerance) {
        return false;
    }
    // For example, in a 28-point bar a button 32 across passes and one 33 across fails.
    if (b.acrossEnd - b.acrossStart > long(thickness) + anchorThicknessSlack) {
        return false;
    }
    // Twice the middle, so that odd sizes need no rounding.
    const long middle2 = b.acrossStart + b.acrossEnd;
    // For example, a button at y 20 with height 24 in a top bar of 28 gives 20 + 44 = 64, past 2 *
    // 30 = 60, so it fails.
    return middle2 >= -2L * anchorTolerance && middle2 <= 2L * (long(thickness) + anchorTolerance);
}

std::optional<StatusItemAnchor> statusItemAnchor(const std::optional<QRect>& trayGeometry,
                                                 const std::optional<QPoint>& clickPosition,
                                                 const std::vector<ScreenArea>& screens) {
    std::optional<QRect> button = trayGeometry;
    // The tray's rectangle, when given, wins over the click; the click is used only if there are
    // screens to place it on.
    if (!button && clickPosition && !screens.empty()) {
        // The screen under the click, else the one nearest to it.
        const ScreenArea* screen = &screens.front();
        // Distance from the click to each frame, summed over x and y, is 0 inside the frame. The
        // strict < keeps the earlier screen on a tie.
        long best = LONG_MAX;
        for (const auto& candidate : screens) {
            const auto& f = candidate.frame;
            const long dx = std::max({long(f.x()) - clickPosition->x(), 0L,
                                      long(clickPosition->x()) - (long(f.x()) + f.width() - 1)});
            const long dy = std::max({long(f.y()) - clickPosition->y(), 0L,
                                      long(clickPosition->y()) - (long(f.y()) + f.height() - 1)});
            if (dx + dy < best) {
                best = dx + dy;
                screen = &candidate;
            }
        }
        const auto& f = screen->frame;
        // Clamped onto the frame, so all four distances below are zero or more.
        const QPoint p(std::clamp(clickPosition->x(), f.x(), f.x() + f.width() - 1),
                       std::clamp(clickPosition->y(), f.y(), f.y() + f.height() - 1));
        const int distances[] = {p.y() - f.y(), f.y() + f.height() - 1 - p.y(), p.x() - f.x(),
                                 f.x() + f.width() - 1 - p.x()};
        // The bar the click lies in (where the usable area leaves a gap), else the nearest edge.
        auto nearest = allEdges[std::min_element(std::begin(distances), std::end(distances)) - distances];
        // A bar that holds the click overrides the nearest edge. For example, a click at (1919, 3)
        // is 0 from the right edge, but it lies 3 points into a 28-point top bar, so top is
        // chosen.
        for (std::size_t i = 0; i < std::size(allEdges); ++i) {
            const auto& v = screen->visible;
            const bool gap = allEdges[i] == BarEdge::top      ? v.y() > f.y()
                             : allEdges[i] == BarEdge::bottom ? v.y() + v.height() < f.y() + f.height()
                             : allEdges[i] == BarEdge::left   ? v.x() > f.x()
                                                              : v.x() + v.width() < f.x() + f.width();
            if (gap && distances[i] < barThickness(*screen, allEdges[i])) {
                nearest = allEdges[i];
                break;
            }
        }
        const int thickness = barThickness(*screen, nearest);
        // The button is centred on the click along the edge and spans the bar's full thickness
        // across it. For example, a click at x 2500 gives x 2486.
        const int half = statusItemLength / 2;
        switch (nearest) {
        case BarEdge::top: button = QRect(p.x() - half, f.y(), statusItemLength, thickness); break;
        case BarEdge::bottom:
            button = QRect(p.x() - half, f.y() + f.height() - thickness, statusItemLength, thickness);
            break;
        case BarEdge::left: button = QRect(f.x(), p.y() - half, thickness, statusItemLength); break;
        case BarEdge::right:
            button = QRect(f.x() + f.width() - thickness, p.y() - half, thickness, statusItemLength);
            break;
        }
        // Kept on the screen along the edge.
        if (isHorizontal(nearest)) {
            // Keeps the whole button inside the frame. For example, x 1905 on a 1920-wide screen
            // becomes 1920 - 28 = 1892.
            button->moveLeft(std::clamp(button->x(), f.x(), f.x() + f.width() - statusItemLength));
        } else {
            button->moveTop(std::clamp(button->y(), f.y(), f.y() + f.height() - statusItemLength));
        }
    }
    if (!button) {
        return std::nullopt;
    }
    // Both kinds of rectangle are validated against every screen in order, not only the one chosen
    // above; each screen's own bar thickness applies per edge.
    for (const auto& screen : screens) {
        for (const auto edge : allEdges) {
            if (isValidStatusItemAnchor(*button, screen.frame, barThickness(screen, edge), edge)) {
                return StatusItemAnchor{*button, edge};
            }
        }
    }
    return std::nullopt;
}

// Frame and usable area of each QScreen, in QGuiApplication::screens() order; an application
// object must exist.
std::vector<ScreenArea> currentScreens() {
    std::vector<ScreenArea> screens;
    for (auto* screen : QGuiApplication::screens()) {
        screens.push_back({screen->geometry(), screen->availableGeometry()});
    }
    return screens;
}

} // namespace halvern::app
