/*
 * Shows one direction's rate as a tile: a drawn arrow at the top left, the rate in large figures
 * to its right and the title under the rate. setContent stores the title and the optional rate,
 * renews the accessible name and schedules a repaint, and paintEvent draws only from those two
 * fields and the fixed arrow and tint.
 */
#include "app/live-monitor/views/LiveRateMetric.h"

#include "app/live-monitor/model/LiveRateText.h"
#include "app/live-monitor/views/LiveMonitorStyle.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace halvern {
namespace {

using namespace LiveMonitorStyle;

QFont rateFont() {
    return LiveMonitorStyle::font(16, QFont::DemiBold);
}

QFont titleFont() {
    return LiveMonitorStyle::font(10, QFont::Medium);
}

} // namespace

LiveRateMetric::LiveRateMetric(bool downwards, QColor tint, QWidget* parent)
    : QWidget(parent), downwards(downwards), tint(std::move(tint)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The fixed height is the stack that paintEvent draws: the rate line, 2 points, then the title
    // line.
    setFixedHeight(sizeHint().height());
}

void LiveRateMetric::setContent(QString title, std::optional<std::int64_t> newRate) {
    shownTitle = std::move(title);
    rate = newRate;
    setAccessibleName(shownTitle + QStringLiteral(": ") + rateText());
    update();
}

QString LiveRateMetric::rateText() const {
    // An empty rate shows three dots instead of a figure, and the accessible name uses the same
    // text.
    return rate ? qt(formatLiveRate(*rate)) : QStringLiteral("•••");
}

QSize LiveRateMetric::sizeHint() const {
    return {131, QFontMetrics(rateFont()).height() + 2 + QFontMetrics(titleFont()).height()};
}

void LiveRateMetric::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The arrow, bold, in a 13 by 19 frame at the top.
    const QRectF arrow(0, 0, 13, 19);
    // The sign of `d` flips the arrow. The shaft runs 5.5 either side of the centre, and the
    // head's two strokes meet at its tip. Example: with centre (6.5, 9.5), a downward arrow ends
    // at y = 15.
    const double d = downwards ? 1 : -1;
    const auto c = arrow.center();
    QPainterPath path;
    path.moveTo(c.x(), c.y() - 5.5 * d);
    path.lineTo(c.x(), c.y() + 5.5 * d);
    path.moveTo(c.x() - 4.5, c.y() + 1 * d);
    path.lineTo(c.x(), c.y() + 5.5 * d);
    path.lineTo(c.x() + 4.5, c.y() + 1 * d);
    painter.setPen(QPen(tint, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(path);

    // The text starts after the 13-wide arrow frame plus a 7-point gap, and its width clamps at 0
    // on a narrow tile.
    const double left = 13 + 7;
    const QFontMetricsF rateMetrics(rateFont());
    painter.setFont(rateFont());
    painter.setPen(primary(palette(), 0.85));
    const double textWidth = std::max(0.0, width() - left);
    painter.drawText(QRectF(left, 0, textWidth, rateMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     rateMetrics.elidedText(rateText(), Qt::ElideRight, textWidth));
    const QFontMetricsF titleMetrics(titleFont());
    painter.setFont(titleFont());
    painter.setPen(secondary(palette()));
    painter.drawText(QRectF(left, rateMetrics.height() + 2, textWidth, titleMetrics.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, titleMetrics.elidedText(shownTitle, Qt::ElideRight, textWidth));
}

} // namespace halvern
