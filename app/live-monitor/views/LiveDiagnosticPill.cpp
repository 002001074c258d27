/*
 * Paints a small status pill (a coloured dot and a title) and a capsule tooltip that shows the
 * pill's detail, and keeps the two in step. The pill creates its tooltip in the overlay when one
 * is given, otherwise under itself, and passes tint and detail to it on every setContent. On hover
 * the pill places the tooltip 20 below its top in the host's coordinates, aligned to its leading
 * or trailing edge and clamped to the host's width, then shows and raises it. Both widgets size
 * themselves from fixed fonts and their current text.
 */
#include "app/live-monitor/views/LiveDiagnosticPill.h"

#include "app/live-monitor/views/LiveMonitorStyle.h"

#include <QPainter>

#include <algorithm>

namespace halvern {
namespace {

using namespace LiveMonitorStyle;

QFont pillFont() {
    return LiveMonitorStyle::font(9, QFont::Medium);
}

QFont tooltipFont() {
    return LiveMonitorStyle::font(8, QFont::Medium);
}

} // namespace

LiveDiagnosticTooltip::LiveDiagnosticTooltip(QWidget* parent) : QWidget(parent) {
    // Pointer events pass through to the widgets beneath; the tooltip stays hidden until its pill
    // is hovered.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

void LiveDiagnosticTooltip::setContent(QColor newTint, QString detail) {
    tint = std::move(newTint);
    shownDetail = std::move(detail);
    // Resized to the new text's width, since the tooltip is placed by setGeometry and no layout
    // sizes it.
    resize(sizeHint());
    update();
}

QSize LiveDiagnosticTooltip::sizeHint() const {
    const QFontMetrics metrics(tooltipFont());
    // Dot, gap, text, the insets and room for the shadow below.
    return {4 + 4 + metrics.horizontalAdvance(shownDetail) + 12 + 1, metrics.height() + 6 + 2};
}

void LiveDiagnosticTooltip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset by half a pixel so the 0.5 outline lies fully inside, with 2.5 left at the bottom for
    // the shadow drawn one pixel lower. The radius is half the height, so the ends are round.
    const QRectF capsule(0.5, 0.5, width() - 1.0, height() - 2.5);
    const double radius = capsule.height() / 2;
    painter.setPen(Qt::NoPen);
    // The faint shadow is drawn first, offset down one pixel, so the capsule covers all of it
    // except a lower rim.
    painter.setBrush(QColor(0, 0, 0, 20));
    painter.drawRoundedRect(capsule.translated(0, 1), radius, radius);
    painter.setBrush(palette().color(QPalette::Window));
    painter.setPen(QPen(primary(palette(), 0.1), 0.5));
    painter.drawRoundedRect(capsule, radius, radius);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint);
    // The dot's centre is 8 in from the capsule's left (6 inset plus its radius of 2).
    painter.drawEllipse(QPointF(capsule.left() + 6 + 2, capsule.center().y()), 2, 2);
    painter.setFont(tooltipFont());
    painter.setPen(primary(palette(), 0.84));
    // The text starts 14 in (6 inset, 4 dot, 4 gap) and keeps 6 clear on the right.
    painter.drawText(capsule.adjusted(6 + 4 + 4, 0, -6, 0), Qt::AlignLeft | Qt::AlignVCenter, shownDetail);
}

LiveDiagnosticPill::LiveDiagnosticPill(TooltipAlignment alignment, QWidget* overlay, QWidget* parent)
    : QWidget(parent), alignment(alignment), overlay(overlay) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The tooltip lives in the overlay when one is given, so it can draw above the pill's
    // neighbours instead of being clipped by the pill.
    shownTooltip = new LiveDiagnosticTooltip(overlay != nullptr ? overlay : this);
}

LiveDiagnosticPill::~LiveDiagnosticPill() {
    // The tooltip may belong to the overlay, which outlives the pill, so it is deleted here. If it
    // is already gone, the QPointer is null and the delete does nothing.
    delete shownTooltip.data();
}

void LiveDiagnosticPill::setContent(QString title, QColor tint, QString detail) {
    // Only the title affects the pill's size hint, so the layout is told only when the title
    // changes.
    const bool resized = title != shownTitle;
    shownTitle = std::move(title);
    shownTint = std::move(tint);
    shownDetail = std::move(detail);
    // The detail, not the short title, is what accessibility reads.
    setAccessibleName(shownDetail);
    if (shownTooltip) {
        shownTooltip->setContent(shownTint, shownDetail);
        // A showing tooltip is placed again, since its width may have changed with the new detail.
        if (hovered) {
            placeTooltip();
        }
    }
    if (resized) {
        updateGeometry();
    }
    update();
}

QSize LiveDiagnosticPill::sizeHint() const {
    const QFontMetrics metrics(pillFont());
    // 5 for the dot, 3 gap, the title and 2 spare; 4 added to the font height.
    return {5 + 3 + metrics.horizontalAdvance(shownTitle) + 2, metrics.height() + 4};
}

void LiveDiagnosticPill::setHovered(bool hover) {
    hovered = hover;
    if (!shownTooltip) {
        return;
    }
    if (hovered) {
        placeTooltip();
        shownTooltip->show();
        shownTooltip->raise();
    } else {
        shownTooltip->hide();
    }
}

void LiveDiagnosticPill::placeTooltip() {
    auto* host = shownTooltip->parentWidget();
    // mapTo expects the host to be the pill itself or one of its ancestors, which the overlay is
    // required to be.
    const auto topLeft = mapTo(host, QPoint(0, 20));
    const auto size = shownTooltip->sizeHint();
    // In trailing alignment the tooltip's right edge meets the pill's right edge.
    int x = alignment == TooltipAlignment::leading ? topLeft.x() : topLeft.x() + width() - size.width();
    // Kept inside its host when the host is narrower than the text would need.
    x = std::max(0, std::min(x, host->width() - size.width()));
    shownTooltip->setGeometry(QRect(QPoint(x, topLeft.y()), size));
}

void LiveDiagnosticPill::enterEvent(QEnterEvent*) {
    setHovered(true);
}

void LiveDiagnosticPill::leaveEvent(QEvent*) {
    setHovered(false);
}

void LiveDiagnosticPill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double centreY = height() / 2.0;
    painter.setPen(Qt::NoPen);
    painter.setBrush(shownTint);
    // A dot of radius 2.5 fills the first 5 pixels, matching the size hint.
    painter.drawEllipse(QPointF(2.5, centreY), 2.5, 2.5);
    painter.setFont(pillFont());
    painter.setPen(primary(palette(), 0.58));
    // The title starts at 8, after the dot and its gap.
    painter.drawText(QRectF(8, 0, width() - 8, height()), Qt::AlignLeft | Qt::AlignVCenter, shownTitle);
}

} // namespace halvern
