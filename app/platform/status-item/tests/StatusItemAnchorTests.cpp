/*
 * Table-driven tests of the anchor geometry. One table calls isValidStatusItemAnchor directly
 * against a 1920 x 1080 frame with explicit thicknesses. The other runs statusItemAnchor on tray
 * rectangles and clicks over the fixture screens and compares whole anchors, edges included.
 */
#include "app/platform/status-item/StatusItemAnchor.h"

#include <gtest/gtest.h>

namespace halvern::app {
namespace {

// 1920 x 1080 with a 28-point bar at the top, and a second screen to its right with a 40-point bar
// at the bottom.
const ScreenArea topBar{QRect(0, 0, 1920, 1080), QRect(0, 28, 1920, 1052)};
// Its bar is 1024 - 984 = 40 thick. It spans x 1920 to 3199, so a click at x 2500 is 0 from it and
// 581 from topBar.
const ScreenArea bottomBar{QRect(1920, 0, 1280, 1024), QRect(1920, 0, 1280, 984)};
// Usable area equals frame, so every edge's barThickness falls back to 24.
const ScreenArea noBar{QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1080)};

// The limits are worked through here: 1895 + 28 = 1923 passes 1920 + 2, and a height of 33 passes
// 28 + 4.
TEST(StatusItemAnchorTest, AButtonIsAnAnchorOnlyInsideABarOfItsScreen) {
    const struct {
        const char* name;
        QRect button;
        int thickness;
        BarEdge edge;
        bool valid;
    } cases[] = {
        {"in the top bar", QRect(1800, 2, 28, 24), 28, BarEdge::top, true},
        {"two points past the right end", QRect(1894, 0, 28, 28), 28, BarEdge::top, true},
        {"three points past the right end", QRect(1895, 0, 28, 28), 28, BarEdge::top, false},
        {"taller than the bar plus four", QRect(100, 0, 28, 33), 28, BarEdge::top, false},
        {"as tall as the bar plus four", QRect(100, 0, 28, 32), 28, BarEdge::top, true},
        {"middle below the bar", QRect(100, 20, 28, 24), 28, BarEdge::top, false},
        {"empty button", QRect(100, 0, 0, 24), 28, BarEdge::top, false},
        {"no thickness", QRect(100, 0, 28, 24), 0, BarEdge::top, false},
        {"in the bottom bar", QRect(500, 1050, 28, 28), 30, BarEdge::bottom, true},
        {"bottom button tested against the top", QRect(500, 1050, 28, 28), 30, BarEdge::top, false},
        {"in a left bar", QRect(0, 400, 32, 28), 32, BarEdge::left, true},
        {"in a right bar", QRect(1890, 400, 30, 28), 30, BarEdge::right, true},
        {"in the middle of the screen", QRect(900, 500, 28, 24), 28, BarEdge::top, false},
    };
    for (const auto& c : cases) {
        // The name streamed into the failure message tells which row failed.
        EXPECT_EQ(isValidStatusItemAnchor(c.button, QRect(0, 0, 1920, 1080), c.thickness, c.edge), c.valid) << c.name;
    }
}

// For example, a bottom-bar click at (2500, 1010) is 13 from the bottom edge, inside the 40-point
// bar, so the button is (2500 - 14, 1024 - 40, 28, 40).
TEST(StatusItemAnchorTest, TheAnchorIsTheTrayGeometryElseAButtonAtTheClickOnTheNearestEdge) {
    const struct {
        const char* name;
        std::optional<QRect> tray;
        std::optional<QPoint> click;
        std::vector<ScreenArea> screens;
        // nullopt where the rectangle passes no screen and edge, including when the screen list is
        // empty.
        std::optional<StatusItemAnchor> anchor;
    } cases[] = {
        {"tray geometry in the top bar", QRect(1700, 2, 24, 24), QPoint(5, 5), {topBar, bottomBar},
         StatusItemAnchor{QRect(1700, 2, 24, 24), BarEdge::top}},
        {"tray geometry on the second screen's bottom bar", QRect(3000, 988, 32, 32), std::nullopt, {topBar, bottomBar},
         StatusItemAnchor{QRect(3000, 988, 32, 32), BarEdge::bottom}},
        {"tray geometry in the middle of a screen", QRect(900, 500, 24, 24), QPoint(10, 10), {topBar}, std::nullopt},
        {"click in the top bar", std::nullopt, QPoint(1000, 10), {topBar, bottomBar},
         StatusItemAnchor{QRect(986, 0, 28, 28), BarEdge::top}},
        {"click at the far right of the top bar stays on the screen", std::nullopt, QPoint(1919, 3), {topBar},
         StatusItemAnchor{QRect(1892, 0, 28, 28), BarEdge::top}},
        {"click in the second screen's bottom bar", std::nullopt, QPoint(2500, 1010), {topBar, bottomBar},
         StatusItemAnchor{QRect(2486, 984, 28, 40), BarEdge::bottom}},
        {"click on a screen without a bar takes the default thickness", std::nullopt, QPoint(300, 1075), {noBar},
         StatusItemAnchor{QRect(286, 1056, 28, 24), BarEdge::bottom}},
        {"no tray geometry and no click", std::nullopt, std::nullopt, {topBar}, std::nullopt},
        {"no screens", QRect(1700, 2, 24, 24), std::nullopt, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The defaulted == compares both rectangle and edge, and the optional comparison also
        // checks absence.
        EXPECT_EQ(statusItemAnchor(c.tray, c.click, c.screens), c.anchor) << c.name;
    }
}

} // namespace
} // namespace halvern::app
