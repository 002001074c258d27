/*
 * Draws the live monitor's small text button by hand. Its size comes from the text's metrics, and
 * its look comes from the palette's accent colour and the button's pressed and enabled states.
 */
#include "app/live-monitor/views/LiveMonitorTextButton.h"

#include "app/live-monitor/views/LiveMonitorStyle.h"

#include <QPainter>

namespace halvern {

LiveMonitorTextButton::LiveMonitorTextButton(QWidget* parent) : QAbstractButton(parent) {
    setFont(LiveMonitorStyle::font(10, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize LiveMonitorTextButton::sizeHint() const {
    const QFontMetrics metrics(font());
    // Leaves 8 px on each side of the text and 5 px above and below it.
    return {metrics.horizontalAdvance(text()) + 16, metrics.height() + 10};
}

void LiveMonitorTextButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) {
        // This opacity dims the fill and the text alike.
        painter.setOpacity(0.45);
    }
    auto fill = LiveMonitorStyle::accent(palette());
    // The fill is darker while pressed: 18% accent against 10% at rest.
    fill.setAlphaF(isDown() ? 0.18f : 0.10f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), 6, 6);
    painter.setPen(LiveMonitorStyle::accent(palette()));
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

} // namespace halvern
