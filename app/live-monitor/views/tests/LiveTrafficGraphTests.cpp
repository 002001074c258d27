/*
 * Pins the numbers of the traffic window and the graph geometry with hand-built windows, then
 * checks the graph widget's texts. windowOf spaces samples one step apart from t = 1000, each
 * covering that step. windowCovering instead advances the date by each sample's covered seconds,
 * so gaps and zero-length ticks can be set. The measure cases drive hasTraffic, scaleMaximum and
 * both averages together, and the geometry cases use small sizes so that every expected coordinate
 * can be worked out by hand.
 */
#include "app/live-monitor/views/LiveTrafficGraph.h"
#include "app/live-monitor/views/LiveTrafficWindow.h"
#include "app/localization/tests/LanguageFixture.h"

#include <gtest/gtest.h>

#include <limits>

namespace halvern {
namespace {

using LiveTrafficGraphGeometry::Series;

// Samples one second apart starting at t = 1000, each covering the seconds since the one before, with
// these (inbound, outbound) rates.
LiveTrafficWindow windowOf(const std::vector<std::pair<std::int64_t, std::int64_t>>& rates, double step = 1) {
    LiveTrafficWindow window;
    std::uint64_t id = 1;
    double date = 1000;
    for (const auto& [in, out] : rates) {
        // Fields in order: an id counting from 1, the date, inbound, outbound, and the seconds
        // covered.
        window.samples.push_back({id++, date, in, out, step});
        date += step;
    }
    return window;
}

// The same, each sample covering the seconds given with it.
LiveTrafficWindow windowCovering(const std::vector<std::pair<std::int64_t, double>>& rateAndSeconds) {
    LiveTrafficWindow window;
    std::uint64_t id = 1;
    double date = 1000;
    for (const auto& [in, seconds] : rateAndSeconds) {
        // The date advances before the push, so the first sample sits at 1000 plus its own
        // seconds.
        date += seconds;
        window.samples.push_back({id++, date, in, 0, seconds});
    }
    return window;
}

TEST(LiveTrafficWindow, MeasuresOfTheWindow) {
    struct Case {
        const char* name;
        LiveTrafficWindow window;
        bool hasTraffic;
        std::optional<std::int64_t> scale;
        std::optional<std::int64_t> averageIn;
        std::optional<std::int64_t> averageOut;
    };
    const auto huge = std::numeric_limits<std::int64_t>::max();
    // Worked numbers: a largest rate of 1000 gives scale 1050, with averages (1000 + 20) / 2 = 510
    // and (10 + 400) / 2 = 205. Rates 1, 2, 2 average 5/3, truncated to 1. The late tick gives
    // (600 + 300 * 3) / 6 = 250. The zero-second tick gives 100 / 2 = 50. In the last case the
    // 5000 sample falls outside the minute, leaving 120 / 60 = 2. The max-int64 case yields the
    // saturated scale.
    const Case cases[] = {
        {"empty", {}, false, std::nullopt, std::nullopt, std::nullopt},
        {"one sample has no averages", windowOf({{500, 0}}), true, 525, std::nullopt, std::nullopt},
        {"all zero has no scale", windowOf({{0, 0}, {0, 0}, {0, 0}}), false, std::nullopt, 0, 0},
        {"largest 1000 gives 1050", windowOf({{1000, 10}, {20, 400}}), true, 1050, 510, 205},
        {"outbound can be the largest; rounded up", windowOf({{1, 3}, {0, 1}}), true, 4, 0, 2},
        {"averages divide whole bytes", windowOf({{1, 0}, {2, 0}, {2, 0}}), true, 3, 1, 0},
        {"rates at the 64-bit limit neither overflow the sum nor the scale", windowOf({{huge, huge}, {huge, 0}}), true,
         huge, huge, huge / 2},
        // The average is of the minute's wall time: a point stands for the seconds it covers.
        {"a late tick weighs the seconds it covers", windowCovering({{600, 1}, {0, 1}, {300, 3}, {0, 1}}), true, 630,
         250, 0},
        {"the tick that started sampling covers no time", windowCovering({{900, 0}, {0, 1}, {100, 1}}), true, 945, 50,
         0},
        {"points older than the minute before the newest are left out", windowCovering({{5000, 1}, {0, 59}, {120, 1}}),
         true, 5250, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.window.hasTraffic(), c.hasTraffic);
        EXPECT_EQ(c.window.scaleMaximum(), c.scale);
        EXPECT_EQ(c.window.averageInboundPerSecond(), c.averageIn);
        EXPECT_EQ(c.window.averageOutboundPerSecond(), c.averageOut);
    }
}

TEST(LiveTrafficGraphGeometry, SamplesAreScaledToTheAreaAndTheMinute) {
    // 61 samples a second apart, the largest rate 1000 at the first one.
    std::vector<std::pair<std::int64_t, std::int64_t>> rates(61, {0, 0});
    rates[0] = {1000, 0};
    rates[30] = {500, 250};
    auto window = windowOf(rates);
    window.samples.back().date = 1000 + 75; // more than a minute after the first
    const QSizeF area(240, 105);
    // A scale of 1050 is what scaleMaximum gives for a largest rate of 1000. The 240-wide area
    // over 60 s makes 4 points per second.
    const auto in = LiveTrafficGraphGeometry::seriesPoints(window, Series::inbound, 1050, area, 60);
    const auto out = LiveTrafficGraphGeometry::seriesPoints(window, Series::outbound, 1050, area, 60);
    ASSERT_EQ(in.size(), 61u);
    ASSERT_EQ(out.size(), 61u);
    EXPECT_DOUBLE_EQ(in[0].x(), 0);
    EXPECT_DOUBLE_EQ(in[0].y(), 105 - 105 * 1000.0 / 1050);
    EXPECT_DOUBLE_EQ(in[30].x(), 120);
    EXPECT_DOUBLE_EQ(in[30].y(), 105 - 105 * 500.0 / 1050);
    EXPECT_DOUBLE_EQ(out[30].y(), 105 - 105 * 250.0 / 1050);
    EXPECT_DOUBLE_EQ(in[59].x(), 240 * 59.0 / 60);
    EXPECT_DOUBLE_EQ(in[1].y(), 105); // zero lies on the bottom
    EXPECT_DOUBLE_EQ(in[60].x(), 240); // beyond the minute: the right edge
    // A rate above the scale (or below zero) stays inside the area.
    auto wild = windowOf({{5000, -10}, {0, 0}});
    const auto clamped = LiveTrafficGraphGeometry::seriesPoints(wild, Series::inbound, 1050, area, 60);
    // An inbound rate of 5000 over a scale of 1050 clamps to the top (y 0), and an outbound rate
    // of -10 clamps to the bottom (y 105).
    EXPECT_DOUBLE_EQ(clamped[0].y(), 0);
    EXPECT_DOUBLE_EQ(LiveTrafficGraphGeometry::seriesPoints(wild, Series::outbound, 1050, area, 60)[0].y(), 105);
}

TEST(LiveTrafficGraphGeometry, NoLineWithoutTwoDifferentEnds) {
    const QSizeF area(100, 50);
    EXPECT_TRUE(LiveTrafficGraphGeometry::seriesPoints({}, Series::inbound, 10, area, 60).empty());
    EXPECT_TRUE(LiveTrafficGraphGeometry::seriesPoints(windowOf({{5, 5}}), Series::inbound, 10, area, 60).empty());
    auto same = windowOf({{5, 5}});
    // Pushing a copy of the first sample makes both ends equal, so no line is drawn even with two
    // samples. Two distinct samples with the same rates still draw a line.
    same.samples.push_back(same.samples.front());
    EXPECT_TRUE(LiveTrafficGraphGeometry::seriesPoints(same, Series::inbound, 10, area, 60).empty());
    EXPECT_EQ(LiveTrafficGraphGeometry::seriesPoints(windowOf({{5, 5}, {5, 5}}), Series::inbound, 10, area, 60).size(), 2u);
}

TEST(LiveTrafficGraphGeometry, HoverPicksTheNearestSampleWithinTolerance) {
    // Plot 134 wide: drawn width 120, so samples 1 s apart are 2 points apart, the first at x = 7.
    const auto window = windowOf({{100, 10}, {200, 20}, {300, 30}});
    const QSizeF plot(134, 73);
    const LiveTrafficGraphGeometry::Insets insets{7, 3};
    auto pick = [&](double x) { return LiveTrafficGraphGeometry::hoveredSample(window, QPointF(x, 30), plot, 60, insets); };
    ASSERT_TRUE(pick(4).has_value()); // 3 left of the first
    EXPECT_EQ(pick(4)->sample.id, 1u);
    EXPECT_FALSE(pick(2).has_value()); // 5 left of the first
    // At x 8 the distances to the samples at 7 and 9 are both 1, and the strict comparison keeps
    // the first.
    EXPECT_EQ(pick(8)->sample.id, 1u); // exactly between the first and the second: the earlier
    EXPECT_EQ(pick(8.2)->sample.id, 2u);
    EXPECT_EQ(pick(14)->sample.id, 3u);
    // The last sample sits at x 11: 14 is 3 past it and still picks that sample, while 16 is 5
    // past and picks nothing.
    EXPECT_FALSE(pick(16).has_value());
    const auto third = pick(11);
    EXPECT_EQ(third->elapsedSeconds, 2);
    EXPECT_DOUBLE_EQ(third->inboundPoint.x(), 11);
    // The scale is ceil(300 * 1.05) = 315. The plot height is 73 - 2 * 3 = 67, so the bottom is at
    // 70.
    EXPECT_NEAR(third->inboundPoint.y(), 3 + 67 - 67 * 300.0 / 315, 1e-9);
    EXPECT_NEAR(third->outboundPoint.y(), 3 + 67 - 67 * 30.0 / 315, 1e-9);
    // Nothing to point at without traffic.
    EXPECT_FALSE(LiveTrafficGraphGeometry::hoveredSample(windowOf({{0, 0}, {0, 0}}), QPointF(7, 30), plot, 60, insets));
}

TEST(LiveTrafficGraphGeometry, TooltipKeepsOffTheEdges) {
    // For a tooltip 190 wide on a plot 272 wide: lo = min(136, 101) = 101 and hi = max(101, 272 -
    // 95 - 6) = 171, so x is clamped into 101..171.
    EXPECT_DOUBLE_EQ(LiveTrafficGraphGeometry::tooltipCentre(10, 272, 190), 101);
    EXPECT_DOUBLE_EQ(LiveTrafficGraphGeometry::tooltipCentre(136, 272, 190), 136);
    EXPECT_DOUBLE_EQ(LiveTrafficGraphGeometry::tooltipCentre(270, 272, 190), 171);
    // A plot narrower than the tooltip: centred on the plot.
    EXPECT_DOUBLE_EQ(LiveTrafficGraphGeometry::tooltipCentre(10, 150, 190), 75);
}

TEST(LiveTrafficGraph, TextsFollowTheWindowAndPrivateMode) {
    testing::ScopedLanguage english(HalvernLanguage::english);
    LiveTrafficGraph graph;
    graph.resize(272, LiveTrafficGraph::height);
    EXPECT_EQ(graph.statusText(), "Collecting live data…");
    EXPECT_EQ(graph.averagesText(), "Avg · —");
    EXPECT_EQ(graph.startLabel(), "0s");
    EXPECT_EQ(graph.endLabel(), "60s");
    EXPECT_EQ(graph.accessibilityText(), "Collecting live traffic data");

    // Sixty zero samples form a window without traffic: the status says so, and hovering finds
    // nothing.
    graph.setWindow(windowOf(std::vector<std::pair<std::int64_t, std::int64_t>>(60, {0, 0})));
    EXPECT_EQ(graph.statusText(), "No traffic right now");
    graph.updateHover(QPointF(100, 30));
    EXPECT_FALSE(graph.hoverLocation().has_value());

    // The averages are 2000 B/s incoming and (0 + 1000) / 2 = 500 B/s outgoing, and the status
    // text is empty once there is traffic.
    graph.setWindow(windowOf({{2000, 0}, {2000, 1000}}));
    EXPECT_EQ(graph.statusText(), "");
    EXPECT_EQ(graph.accessibilityText(),
              "Traffic over the latest 60 seconds. Average incoming 2 KB/s per second, outgoing 500 B/s per second.");
    graph.updateHover(QPointF(8, 30));
    ASSERT_TRUE(graph.hoveredSample().has_value());
    EXPECT_EQ(graph.hoveredSample()->sample.id, 1u);
    EXPECT_EQ(graph.grab().size().width(), 272); // paints with the marks

    // Hiding activity clears the hover that was already set, and the later updateHover at the same
    // point finds nothing.
    graph.setHidesActivity(true);
    EXPECT_FALSE(graph.hoverLocation().has_value());
    EXPECT_EQ(graph.statusText(), "Activity hidden in Private Mode");
    EXPECT_EQ(graph.averagesText(), "Avg · hidden");
    EXPECT_EQ(graph.startLabel(), "");
    EXPECT_EQ(graph.endLabel(), "");
    EXPECT_EQ(graph.accessibleName(), "Live traffic is hidden in Private Mode");
    graph.updateHover(QPointF(8, 30));
    EXPECT_FALSE(graph.hoverLocation().has_value());

    testing::ScopedLanguage russian(HalvernLanguage::russian);
    // Turning hiding off brings the axis labels back, now in the current language.
    graph.setHidesActivity(false);
    EXPECT_EQ(graph.startLabel(), "0 с");
    EXPECT_EQ(graph.endLabel(), "60 с");
}

} // namespace
} // namespace halvern
