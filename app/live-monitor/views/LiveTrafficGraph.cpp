/*
 * Paints the one-minute traffic graph and tracks the pointer over it. setWindow and
 * setHidesActivity change the two inputs, the sample window in `shown` and the private-mode flag,
 * and both end in refresh, which renews the accessible name and schedules a repaint. Mouse events
 * go through updateHover, which keeps a pointer position only while there is traffic to inspect;
 * hoveredSample then maps that position to a sample through LiveTrafficGraphGeometry. paintEvent
 * draws the plot background, grid, both series, the hover marks and tooltip, any status text and
 * the legend in that order, so later parts lie on top of earlier ones.
 */
#include "app/live-monitor/views/LiveTrafficGraph.h"

#include "app/live-monitor/model/LiveRateText.h"
#include "app/live-monitor/views/LiveMonitorStyle.h"
#include "app/localization/HalvernLocaleModifier.h"
#include "app/localization/L10n.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace halvern {
namespace {

using namespace LiveMonitorStyle;
using LiveTrafficGraphGeometry::Series;

// The gap between the plot and the legend, which leaves the legend 88 − 73 − 2 = 13 points.
constexpr double legendSpacing = 2;

QString rateText(std::optional<std::int64_t> rate) {
    // A missing average draws as a rate of zero.
    return qt(formatLiveRate(rate.value_or(0)));
}

void drawArrow(QPainter& painter, QPointF centre, bool down, const QColor& colour) {
    // A small arrow drawn here rather than a font's glyph, which not every system font has.
    QPainterPath path;
    // The sign of `d` flips the arrow. The shaft is 6 long, and the head's arms reach 2.5 to
    // either side, 2.5 back from the tip.
    const double d = down ? 1 : -1;
    path.moveTo(centre.x(), centre.y() - 3 * d);
    path.lineTo(centre.x(), centre.y() + 3 * d);
    path.moveTo(centre.x() - 2.5, centre.y() + 0.5 * d);
    path.lineTo(centre.x(), centre.y() + 3 * d);
    path.lineTo(centre.x() + 2.5, centre.y() + 0.5 * d);
    painter.setPen(QPen(colour, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
}

} // namespace

LiveTrafficGraph::LiveTrafficGraph(QWidget* parent) : QWidget(parent) {
    // Mouse tracking delivers move events with no button pressed, which the hover needs. The
    // lambda reruns refresh when the interface language changes, so the accessible name follows
    // it.
    setMouseTracking(true);
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    onInterfaceLanguageChange(this, [this] { refresh(); });
    refresh();
}

QSize LiveTrafficGraph::sizeHint() const {
    return {272, height};
}

void LiveTrafficGraph::setWindow(LiveTrafficWindow window) {
    shown = std::move(window);
    // The marks follow the data while the pointer rests.
    if (hover) {
        updateHover(hover);
    }
    refresh();
}

void LiveTrafficGraph::setHidesActivity(bool hides) {
    // An unchanged flag returns early without a repaint. Entering private mode clears the hover at
    // once, so no sample stays marked.
    if (hides == hidesActivity) {
        return;
    }
    hidesActivity = hides;
    if (hides) {
        hover.reset();
    }
    refresh();
}

void LiveTrafficGraph::refresh() {
    setAccessibleName(accessibilityText());
    update();
}

QRectF LiveTrafficGraph::plotRect() const {
    // The plot fills the top 73 points of the full width, and the legend strip lies below it.
    return QRectF(0, 0, width(), plotHeight);
}

void LiveTrafficGraph::updateHover(std::optional<QPointF> point) {
    // A point is kept only outside private mode, with at least two samples and some traffic;
    // otherwise none is stored. Both cases repaint.
    if (point && (hidesActivity || shown.samples.size() < 2 || !shown.hasTraffic())) {
        point.reset();
    }
    hover = point;
    update();
}

std::optional<LiveTrafficGraphGeometry::HoveredSample> LiveTrafficGraph::hoveredSample() const {
    // This checks private mode on its own as well, so no sample comes back even if a hover was
    // left stored.
    if (hidesActivity || !hover) {
        return std::nullopt;
    }
    return LiveTrafficGraphGeometry::hoveredSample(shown, *hover, plotRect().size(), historyDuration, insets);
}

QString LiveTrafficGraph::statusText() const {
    // Private mode comes first. With two or more samples, traffic gives an empty status and so no
    // overlay; fewer samples show the collecting message.
    if (hidesActivity) {
        return qt(L10n::text("Activity hidden in Private Mode"));
    }
    if (shown.samples.size() >= 2) {
        return shown.hasTraffic() ? QString() : qt(L10n::text("No traffic right now"));
    }
    return qt(L10n::text("Collecting live data…"));
}

QString LiveTrafficGraph::averagesText() const {
    if (hidesActivity) {
        return qt(L10n::text("Avg · hidden"));
    }
    if (shown.samples.size() < 2) {
        return qt(L10n::text("Avg · —"));
    }
    return qt(L10n::text("Avg")) + QStringLiteral(" ↓ ") + rateText(shown.averageInboundPerSecond()) +
           QStringLiteral(" ↑ ") + rateText(shown.averageOutboundPerSecond());
}

QString LiveTrafficGraph::startLabel() const {
    // In private mode both span labels are empty, so the legend shows no time span.
    return hidesActivity ? QString() : qt(L10n::text("0s"));
}

QString LiveTrafficGraph::endLabel() const {
    return hidesActivity ? QString() : qt(L10n::text("60s"));
}

QString LiveTrafficGraph::accessibilityText() const {
    if (hidesActivity) {
        return qt(L10n::text("Live traffic is hidden in Private Mode"));
    }
    if (shown.samples.size() >= 2) {
        return qt(L10n::text("Traffic over the latest 60 seconds. Average incoming {0} per second, outgoing {1} per second.",
                             {formatLiveRate(shown.averageInboundPerSecond().value_or(0)),
                              formatLiveRate(shown.averageOutboundPerSecond().value_or(0))}));
    }
    return qt(L10n::text("Collecting live traffic data"));
}

void LiveTrafficGraph::mouseMoveEvent(QMouseEvent* event) {
    // A position outside the plot, such as over the legend strip, clears the hover.
    if (plotRect().contains(event->position())) {
        updateHover(event->position());
    } else {
        updateHover(std::nullopt);
    }
}

void LiveTrafficGraph::leaveEvent(QEvent*) {
    updateHover(std::nullopt);
}

void LiveTrafficGraph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto plot = plotRect();
    const auto& palette = this->palette();

    painter.setPen(Qt::NoPen);
    painter.setBrush(primary(palette, 0.045));
    painter.drawRoundedRect(plot, 10, 10);

    // The canvas is inset 7 points horizontally and 3 vertically, so a 272 × 73 plot gives a 258 ×
    // 67 canvas.
    const QRectF canvas = plot.adjusted(insets.horizontal, insets.vertical, -insets.horizontal, -insets.vertical);
    const double w = canvas.width();
    const double h = canvas.height();
    painter.save();
    painter.translate(canvas.topLeft());
    painter.setPen(QPen(primary(palette, 0.1), 0.5));
    for (const double f : {0.0, 0.5, 1.0}) {
        // The top, middle and bottom lines are kept half a point inside the canvas, so the
        // 0.5-wide pen is not cut. With h = 67 they fall at 0.5, 33.5 and 66.5.
        const double y = std::min(std::max(h * f, 0.5), h - 0.5);
        painter.drawLine(QPointF(0, y), QPointF(w, y));
    }
    // In private mode the graph gets no samples, so nothing but the grid is drawn.
    if (const auto scale = shown.scaleMaximum(); scale && !hidesActivity) {
        // Inbound is drawn first, so the outbound line lies on top where the two cross.
        const std::pair<Series, QColor> lines[] = {{Series::inbound, accent(palette)}, {Series::outbound, orange()}};
        for (const auto& [series, colour] : lines) {
            const auto points = LiveTrafficGraphGeometry::seriesPoints(shown, series, static_cast<double>(*scale),
                                                                        QSizeF(w, h), historyDuration);
            // A series with no points is skipped rather than starting a path from an empty list.
            if (points.empty()) {
                continue;
            }
            QPainterPath path(points.front());
            for (std::size_t i = 1; i < points.size(); ++i) {
                path.lineTo(points[i]);
            }
            painter.setPen(QPen(colour, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(path);
        }
    }
    // Restoring undoes the canvas translation, so the hover, status and legend use widget
    // coordinates.
    painter.restore();

    if (const auto hovered = hoveredSample()) {
        paintHover(painter, *hovered);
    }
    if (const auto status = statusText(); !status.isEmpty()) {
        painter.setFont(LiveMonitorStyle::font(10, QFont::Medium));
        painter.setPen(secondary(palette));
        // The status text is centred over the whole plot and drawn above the lines.
        painter.drawText(plot, Qt::AlignCenter, status);
    }
    paintLegend(painter, QRectF(0, plot.bottom() + legendSpacing, width(), height - plotHeight - legendSpacing));
}

// The span labels sit at both ends of the strip. In private mode, or with fewer than two samples,
// one centred text replaces the arrows and figures.
void LiveTrafficGraph::paintLegend(QPainter& painter, const QRectF& area) const {
    const auto& palette = this->palette();
    const auto labelFont = LiveMonitorStyle::font(8, QFont::Medium, true);
    painter.setFont(labelFont);
    painter.setPen(primary(palette, 0.46));
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, startLabel());
    painter.drawText(area, Qt::AlignRight | Qt::AlignVCenter, endLabel());

    const auto averagesFont = LiveMonitorStyle::font(9, QFont::Medium, true);
    const QFontMetricsF metrics(averagesFont);
    painter.setFont(averagesFont);
    const auto ink = primary(palette, 0.85);
    if (hidesActivity || shown.samples.size() < 2) {
        painter.setPen(ink);
        painter.drawText(area, Qt::AlignCenter, averagesText());
        return;
    }
    // "Avg", then each direction's arrow and rate, 3 apart, centred.
    const auto label = qt(L10n::text("Avg"));
    const auto inbound = rateText(shown.averageInboundPerSecond());
    const auto outbound = rateText(shown.averageOutboundPerSecond());
    constexpr double arrowWidth = 6;
    // The group's width is measured first so it can be centred. Example: widths of 20, 40 and 30
    // for the label and the two rates give 20 + 3 + 6 + 2 + 40 + 3 + 6 + 2 + 30 = 112, starting 56
    // left of the centre.
    const double total = metrics.horizontalAdvance(label) + 3 + arrowWidth + 2 + metrics.horizontalAdvance(inbound) + 3 +
                         arrowWidth + 2 + metrics.horizontalAdvance(outbound);
    double x = area.center().x() - total / 2;
    const double y = area.center().y();
    // Each text is drawn at the running x in a rectangle one point wider than its advance, and
    // then x moves on by that advance.
    auto text = [&](const QString& value) {
        painter.setPen(ink);
        const double advance = metrics.horizontalAdvance(value);
        painter.drawText(QRectF(x, area.top(), advance + 1, area.height()), Qt::AlignLeft | Qt::AlignVCenter, value);
        x += advance;
    };
    text(label);
    x += 3;
    drawArrow(painter, QPointF(x + arrowWidth / 2, y), true, accent(palette));
    x += arrowWidth + 2;
    text(inbound);
    x += 3;
    drawArrow(painter, QPointF(x + arrowWidth / 2, y), false, orange());
    x += arrowWidth + 2;
    text(outbound);
}

void LiveTrafficGraph::paintHover(QPainter& painter, const LiveTrafficGraphGeometry::HoveredSample& hovered) const {
    const auto& palette = this->palette();
    const auto plot = plotRect();
    const double x = hovered.inboundPoint.x();
    painter.setPen(QPen(primary(palette, 0.28), 0.75));
    // The rule runs from the top inset down to the bottom inset at the sample's x, with its length
    // clamped at 0.
    painter.drawLine(QPointF(x, insets.vertical),
                     QPointF(x, insets.vertical + std::max(plot.height() - 2 * insets.vertical, 0.0)));
    const std::pair<QPointF, QColor> marks[] = {{hovered.inboundPoint, accent(palette)},
                                                {hovered.outboundPoint, orange()}};
    for (const auto& [point, colour] : marks) {
        painter.setBrush(colour);
        // Each dot has a mostly opaque white outline so it stands out against the line beneath it.
        painter.setPen(QPen(QColor(255, 255, 255, 209), 1));
        painter.drawEllipse(point, 2.5, 2.5);
    }

    // The offset is a plain figure with the unit, the same in every catalogue.
    const bool russian = L10n::currentLanguage() == HalvernLanguage::russian;
    const auto offset = QString::number(hovered.elapsedSeconds) + (russian ? QStringLiteral(" с") : QStringLiteral("s"));
    const auto text = offset + QStringLiteral("  ↓ ") + rateText(hovered.sample.inboundPerSecond) +
                      QStringLiteral("  ↑ ") + rateText(hovered.sample.outboundPerSecond);
    const auto tipFont = LiveMonitorStyle::font(8, QFont::Medium, true);
    const double textHeight = QFontMetricsF(tipFont).height();
    // The capsule is centred on the x that tooltipCentre returns and vertically on y = 12. With
    // text 10 high, the capsule is 16 high and spans y = 4 to 20.
    const double centre = LiveTrafficGraphGeometry::tooltipCentre(x, plot.width(), tooltipWidth);
    const QRectF capsule(centre - tooltipWidth / 2, 12 - (textHeight + 6) / 2, tooltipWidth, textHeight + 6);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 20));
    // A faint copy one point lower is drawn first as a shadow, then the capsule in the window
    // colour with a thin border over it.
    painter.drawRoundedRect(capsule.translated(0, 1), capsule.height() / 2, capsule.height() / 2);
    painter.setBrush(palette.color(QPalette::Window));
    painter.setPen(QPen(primary(palette, 0.1), 0.5));
    painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    painter.setFont(tipFont);
    painter.setPen(primary(palette, 0.84));
    painter.drawText(capsule.adjusted(6, 0, -6, 0), Qt::AlignCenter, text);
}

} // namespace halvern
