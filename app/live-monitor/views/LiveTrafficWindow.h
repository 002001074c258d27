#pragma once

#include "app/live-monitor/model/LiveMonitorCoordinator.h"

#include <QPointF>
#include <QSizeF>

#include <cstdint>
#include <optional>
#include <vector>

namespace halvern {

// The last minute of samples as the graph shows them, oldest first, and the measures drawn from it.
struct LiveTrafficWindow {
    std::vector<LiveTrafficSample> samples;

    // Some sample moved at least a byte a second either way.
    bool hasTraffic() const;
    // The top of the vertical scale: the largest rate plus 5 %, rounded up; nothing without traffic.
    std::optional<std::int64_t> scaleMaximum() const;
    // The average of each direction over the minute that ends at the newest sample, in whole bytes a
    // second (liveAverageRate); nothing with fewer than 2 samples.
    std::optional<std::int64_t> averageInboundPerSecond() const;
    std::optional<std::int64_t> averageOutboundPerSecond() const;
};

// Where the graph puts the samples: pure geometry, so that the scaling is tested without drawing.
namespace LiveTrafficGraphGeometry {

enum class Series { inbound, outbound };

// The points of one line in a drawing area w by h (y grows downwards): x runs from the first sample
// (left edge) to `historyDuration` seconds after it (right edge), y from 0 (bottom) to the scale
// maximum (top), both clamped to the area. None when there is no line to draw: fewer than 2
// samples, or the first and the last being the same.
std::vector<QPointF> seriesPoints(const LiveTrafficWindow& window, Series series, double scaleMaximum, QSizeF size,
                                  double historyDuration);

struct HoveredSample {
    LiveTrafficSample sample;
    // Whole seconds after the window's first sample.
    int elapsedSeconds = 0;
    QPointF inboundPoint;
    QPointF outboundPoint;
};

struct Insets {
    double horizontal = 7;
    double vertical = 3;
};

// The sample nearest to the pointer `hover` in a plot of `plotSize` (the earlier of two equally
// near), with its points; nothing when there is nothing to point at or the pointer is more than 4
// points beyond either end of the lines.
std::optional<HoveredSample> hoveredSample(const LiveTrafficWindow& window, QPointF hover, QSizeF plotSize,
                                           double historyDuration, Insets insets);

// The horizontal centre of a tooltip `tooltipWidth` wide that follows `x` but keeps 6 points from
// the edges of a plot `plotWidth` wide whenever it can.
double tooltipCentre(double x, double plotWidth, double tooltipWidth);

} // namespace LiveTrafficGraphGeometry
} // namespace halvern
