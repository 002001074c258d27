/*
 * Computes the measures and the plotting geometry for the live traffic graph from a window of
 * samples that must be ordered oldest first. LiveTrafficWindow reports whether anything moved and
 * derives a vertical scale 5 % above the largest rate. It hands both per-direction averages to
 * liveAverageRate. The LiveTrafficGraphGeometry functions map samples into plot coordinates:
 * seriesPoints takes the scale as an argument, while hoveredSample recomputes it through
 * scaleMaximum. Both measure time from the first sample and clamp each fraction to 0..1, so points
 * never leave the drawing area.
 */
#include "app/live-monitor/views/LiveTrafficWindow.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace halvern {
namespace {

// Maps a fraction into 0..1. Writing the test as !(value > 0) also sends NaN to 0, because every
// comparison with NaN is false.
double clampUnit(double value) {
    if (!(value > 0)) {
        return 0;
    }
    return std::min(value, 1.0);
}

// Picks the data member a series plots, so one loop serves both lines through sample.*field.
std::int64_t LiveTrafficSample::*fieldOf(LiveTrafficGraphGeometry::Series series) {
    return series == LiveTrafficGraphGeometry::Series::inbound ? &LiveTrafficSample::inboundPerSecond
                                                               : &LiveTrafficSample::outboundPerSecond;
}

} // namespace

// The threshold is one byte a second, so a window of zeros, or of negative rates only, counts as
// no traffic.
bool LiveTrafficWindow::hasTraffic() const {
    return std::any_of(samples.begin(), samples.end(),
                       [](const auto& sample) { return sample.inboundPerSecond >= 1 || sample.outboundPerSecond >= 1; });
}

// largest starts at 0, so negative rates never raise it. Example: a largest rate of 1000 gives
// ceil(1050.0) = 1050; a largest rate of 3 gives ceil(3.15) = 4.
std::optional<std::int64_t> LiveTrafficWindow::scaleMaximum() const {
    std::int64_t largest = 0;
    for (const auto& sample : samples) {
        largest = std::max({largest, sample.inboundPerSecond, sample.outboundPerSecond});
    }
    if (largest < 1) {
        return std::nullopt;
    }
    const double scaled = std::ceil(static_cast<double>(largest) * 1.05);
    // Near the top of the 64-bit range the product no longer fits.
    if (scaled >= 9.2e18) {
        // Saturates instead of casting, because converting a double at or above 2^63 to int64 is
        // undefined. With the 1.05 factor, any largest rate above roughly 8.76e18 reaches this
        // branch.
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(scaled);
}

std::optional<std::int64_t> LiveTrafficWindow::averageInboundPerSecond() const {
    // Both averages go through the same helper with a member pointer, and the helper decides which
    // samples fall inside the minute.
    return liveAverageRate(samples, &LiveTrafficSample::inboundPerSecond);
}

std::optional<std::int64_t> LiveTrafficWindow::averageOutboundPerSecond() const {
    return liveAverageRate(samples, &LiveTrafficSample::outboundPerSecond);
}

namespace LiveTrafficGraphGeometry {

// Besides the header's cases, the function also returns nothing when the scale or the duration is
// not positive or is NaN; that guard keeps the divisions below meaningful.
std::vector<QPointF> seriesPoints(const LiveTrafficWindow& window, Series series, double scaleMaximum, QSizeF size,
                                  double historyDuration) {
    const auto& samples = window.samples;
    // front() == back() compares whole samples, so a window whose last element is a copy of its
    // first draws nothing even though it has two samples.
    if (samples.size() < 2 || samples.front() == samples.back() || !(scaleMaximum > 0) || !(historyDuration > 0)) {
        return {};
    }
    const auto field = fieldOf(series);
    const double t0 = samples.front().date;
    std::vector<QPointF> points;
    points.reserve(samples.size());
    for (const auto& sample : samples) {
        // x comes from the time since the first sample. With width 240 and duration 60, a sample
        // 30 s in lands at 120, and one 75 s in clamps to 240.
        const double x = size.width() * clampUnit((sample.date - t0) / historyDuration);
        // y is flipped because screen y grows downwards. A rate of 1000 on scale 1050 in height
        // 105 gives 105 - 100 = 5.
        const double y = size.height() - size.height() * clampUnit(static_cast<double>(sample.*field) / scaleMaximum);
        points.emplace_back(x, y);
    }
    return points;
}

std::optional<HoveredSample> hoveredSample(const LiveTrafficWindow& window, QPointF hover, QSizeF plotSize,
                                           double historyDuration, Insets insets) {
    const auto& samples = window.samples;
    const auto scale = window.scaleMaximum();
    // Unlike seriesPoints, the scale here comes from the window itself. Without traffic
    // scaleMaximum is empty, so there is nothing to hover.
    if (samples.size() < 2 || !window.hasTraffic() || !scale || !(historyDuration > 0)) {
        return std::nullopt;
    }
    const double s = static_cast<double>(*scale);
    // Insets come off both sides and the result is floored at 0, so a plot smaller than its insets
    // collapses to a line rather than turning negative.
    const double plotW = std::max(plotSize.width() - 2 * insets.horizontal, 0.0);
    const double plotH = std::max(plotSize.height() - 2 * insets.vertical, 0.0);
    const double bottom = insets.vertical + plotH;
    const double t0 = samples.front().date;
    auto xOf = [&](const LiveTrafficSample& sample) {
        // Example: a plot 134 wide with insets 7 gives plotW 120, so a sample 2 s in with duration
        // 60 sits at 7 + 2/60 * 120 = 11.
        return insets.horizontal + std::clamp(sample.date - t0, 0.0, historyDuration) / historyDuration * plotW;
    };
    double minX = std::numeric_limits<double>::infinity();
    double maxX = -minX;
    const LiveTrafficSample* chosen = nullptr;
    double chosenDistance = std::numeric_limits<double>::infinity();
    for (const auto& sample : samples) {
        const double x = xOf(sample);
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        // Strictly nearer only: of two at the same distance the earlier stays.
        if (const double distance = std::abs(x - hover.x()); distance < chosenDistance) {
            chosenDistance = distance;
            chosen = &sample;
        }
    }
    // The 4-point tolerance is measured from the outermost sample x, not from the plot edges. With
    // the first sample at x 7, a hover at 4 passes and a hover at 2 fails.
    if (hover.x() < minX - 4 || hover.x() > maxX + 4 || chosen == nullptr) {
        return std::nullopt;
    }
    const double x = xOf(*chosen);
    auto yOf = [&](std::int64_t value) { return bottom - plotH * clampUnit(static_cast<double>(value) / s); };
    HoveredSample result;
    result.sample = *chosen;
    // The elapsed time is clamped to the duration before rounding, so a late sample never reads
    // more than historyDuration seconds.
    result.elapsedSeconds = static_cast<int>(std::lround(std::clamp(chosen->date - t0, 0.0, historyDuration)));
    result.inboundPoint = QPointF(x, yOf(chosen->inboundPerSecond));
    result.outboundPoint = QPointF(x, yOf(chosen->outboundPerSecond));
    return result;
}

double tooltipCentre(double x, double plotWidth, double tooltipWidth) {
    const double half = tooltipWidth / 2;
    const double lo = std::min(plotWidth / 2, 6 + half);
    const double hi = std::max(lo, plotWidth - half - 6);
    return std::min(hi, std::max(x, lo));
}

} // namespace LiveTrafficGraphGeometry
} // namespace halvern
