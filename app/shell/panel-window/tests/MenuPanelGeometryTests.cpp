/*
 * Checks the panel geometry functions against tables of worked cases, each named so a failing
 * check says which case broke. The height test builds a new settings store per case. It then
 * checks three things: the returned height, what stays stored, and that the reset version always
 * ends at 2. The placement and resize tests call the pure functions directly, with expected values
 * written as the arithmetic that yields them. The detach test probes distances on both sides of
 * the 48-point threshold.
 */
#include "app/shell/panel-window/MenuPanelGeometry.h"

#include "app/platform/settings/Settings.h"
#include "tests/support/TemporaryRoot.h"

#include <gtest/gtest.h>

namespace halvern {
namespace {

using app::BarEdge;
using app::StatusItemAnchor;

// A 1080-point screen whose top 28 points are the bar: limit 1052 - 19 = 1033.
const QRect tallVisible(0, 28, 1920, 1052);
// A small screen: limit max(400 - 19, 320) = 381.
const QRect smallVisible(0, 24, 1024, 400);

TEST(MenuPanelHeightTest, StoredHeightsAreMigratedOnceAndKeptWithinTheScreen) {
    // Each case gives the stored height and version before the call, what menuPanelHeight must
    // return and what must stay stored; an absent stored height reads back as 0.
    const struct {
        const char* name;
        std::optional<double> stored;
        std::optional<std::int64_t> version;
        std::optional<QRect> visible;
        int height;
        double storedAfter;
    } cases[] = {
        {"first launch", std::nullopt, std::nullopt, tallVisible, 534, 534},
        {"an old 300 becomes the default", 300, 1, tallVisible, 534, 534},
        {"an old 600 stays", 600, 1, tallVisible, 600, 600},
        {"a migrated 300 is raised to the smallest height", 300, 2, tallVisible, 320, 300},
        {"a stored height above the screen is lowered to its limit", 1500, 2, tallVisible, 1033, 1500},
        {"the default on a small screen is limited too", std::nullopt, std::nullopt, smallVisible, 381, 534},
        {"a removed height on a small screen", std::nullopt, 2, smallVisible, 381, 0},
        {"no screen", 5000, 2, std::nullopt, 800, 5000},
        {"a non-positive value gives the default", -4, 2, tallVisible, 534, -4},
    };
    for (const auto& c : cases) {
        // New per case, so a value written by one case cannot reach the next.
        testing::TemporaryRoot root;
        app::Settings settings(defaults::Defaults::standard());
        if (c.stored) {
            settings.set(menuPanelHeightKey, *c.stored);
        }
        if (c.version) {
            settings.set(menuPanelHeightResetVersionKey, *c.version);
        }
        EXPECT_EQ(menuPanelHeight(settings, c.visible), c.height) << c.name;
        // Checked apart from the return because clamping happens only on read: 1500 stays stored
        // while 1033 comes back.
        EXPECT_EQ(settings.real(menuPanelHeightKey).value_or(0), c.storedAfter) << c.name;
        // Every case, whether migrated or not, must leave version 2 behind.
        EXPECT_EQ(settings.integer(menuPanelHeightResetVersionKey), 2) << c.name;
    }
}

// Expected origins are the arithmetic that gives them: 1012 - 160 is the button's middle less half
// the panel's width, and 26 + 11 is the button's bottom plus the gap.
TEST(MenuPanelPlacementTest, ThePanelHangsBesideTheButtonInsideTheUsableArea) {
    const QSize panel(320, 534);
    const struct {
        const char* name;
        StatusItemAnchor anchor;
        QRect visible;
        QSize size;
        QPoint origin;
    } cases[] = {
        {"under a button in the middle of the top bar", {QRect(1000, 2, 24, 24), BarEdge::top}, tallVisible, panel,
         QPoint(1012 - 160, 26 + 11)},
        {"a button near the right end: 8 points inside the right edge", {QRect(1890, 2, 24, 24), BarEdge::top},
         tallVisible, panel, QPoint(1920 - 8 - 320, 37)},
        {"a button near the left end: 8 points inside the left edge", {QRect(10, 2, 24, 24), BarEdge::top},
         tallVisible, panel, QPoint(8, 37)},
        {"a panel taller than the room below: its lower edge stays 8 points up",
         {QRect(500, 2, 24, 24), BarEdge::top}, smallVisible, QSize(320, 400), QPoint(512 - 160, 424 - 8 - 400)},
        {"above a button in a bottom bar", {QRect(1000, 1044, 24, 36), BarEdge::bottom}, QRect(0, 0, 1920, 1044),
         panel, QPoint(852, 1044 - 11 - 534)},
        {"beside a button in a left bar", {QRect(0, 500, 40, 28), BarEdge::left}, QRect(40, 0, 1880, 1080), panel,
         QPoint(51, 514 - 267)},
        {"beside a button in a right bar near the bottom", {QRect(1880, 1040, 40, 28), BarEdge::right},
         QRect(0, 0, 1880, 1080), panel, QPoint(1880 - 11 - 320, 1080 - 8 - 534)},
        {"on a second screen", {QRect(2900, 0, 28, 24), BarEdge::top}, QRect(1920, 24, 1280, 1000), panel,
         QPoint(2914 - 160, 35)},
    };
    // Right-bar case: the middle 1054 - 267 = 787 is capped at 1080 - 534 - 8 = 538, which is why
    // its expected y is written from the bottom.
    for (const auto& c : cases) {
        EXPECT_EQ(menuPanelOrigin(c.anchor, c.visible, c.size), c.origin) << c.name;
    }
}

// Each case gives the height at the press, the pointer's y at the press and now, the panel's top
// edge and the usable area.
TEST(MenuPanelResizeTest, AResizeStaysBetweenTheSmallestHeightAndTheRoomBelowTheTopEdge) {
    const struct {
        const char* name;
        int startHeight, startY, pointerY, top;
        std::optional<QRect> visible;
        int height;
    } cases[] = {
        {"drag down by 100", 534, 600, 700, 37, tallVisible, 634},
        {"drag up by 100", 534, 600, 500, 37, tallVisible, 434},
        {"never below the smallest height", 534, 600, 0, 37, tallVisible, 320},
        {"never past the screen's limit", 534, 600, 5000, 37, tallVisible, 1033},
        {"never past the usable area below a low top edge", 534, 600, 5000, 500, tallVisible, 1080 - 8 - 500},
        {"the smallest height wins over the room below", 534, 600, 5000, 900, tallVisible, 320},
        {"no screen: at most 800", 534, 0, 5000, 0, std::nullopt, 800},
    };
    // The "never past the screen's limit" case also meets the room below the top, 1080 - 8 - 37 =
    // 1035, but the 1033 limit is smaller.
    for (const auto& c : cases) {
        EXPECT_EQ(resizedMenuPanelHeight(c.startHeight, c.startY, c.pointerY, c.top, c.visible), c.height) << c.name;
    }
}

// Points on both axes and on a diagonal bracket the threshold: 48 is not beyond it, 49 is, and
// (35, 35) measures about 49.5.
TEST(MenuPanelDetachTest, APanelCountsAsDetachedBeyond48PointsFromWhereItHangs) {
    const QPoint hangs(800, 40);
    EXPECT_FALSE(isDetachedOrigin(hangs, hangs));
    EXPECT_FALSE(isDetachedOrigin(hangs + QPoint(40, 0), hangs));
    EXPECT_FALSE(isDetachedOrigin(hangs + QPoint(0, 48), hangs));
    EXPECT_TRUE(isDetachedOrigin(hangs + QPoint(0, 49), hangs));
    EXPECT_TRUE(isDetachedOrigin(hangs + QPoint(35, 35), hangs));
    // With no attachment origin, even the very same point counts as detached.
    EXPECT_TRUE(isDetachedOrigin(hangs, std::nullopt));
}

} // namespace
} // namespace halvern
