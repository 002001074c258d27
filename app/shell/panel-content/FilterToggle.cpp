/*
 * Draws the header's traffic-control switch by hand and keeps its accessible description in step
 * with its value. setOn stores the value and whether it is applied, rewrites the description and
 * asks for a repaint. paintEvent derives the track fill, outline and knob position from those two
 * flags and the palette.
 */
#include "app/shell/panel-content/FilterToggle.h"

#include "app/localization/L10n.h"
#include "app/shell/panel-content/NotAppliedColor.h"

#include <QPainter>
#include <QPainterPath>

namespace halvern {

FilterToggle::FilterToggle(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

void FilterToggle::setOn(bool value, bool inForce) {
    on = value;
    applied = inForce;
    // Three descriptions: off, on and applied, and on but not applied.
    setAccessibleDescription(QString::fromStdString(L10n::text(!on ? "Выключен" : applied ? "Включён" : "On, not applied")));
    update();
}

QSize FilterToggle::sizeHint() const {
    return {44, 24};
}

void FilterToggle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) {
        painter.setOpacity(0.5);
    }
    const QRectF track(0.5, (height() - trackHeight) / 2, trackWidth, trackHeight);
    // A window colour with lightness below 128 (out of 255) counts as a dark theme.
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    QBrush fill;
    if (on && applied) {
        fill = palette().color(QPalette::Highlight);
    } else if (dark) {
        QColor separator = palette().color(QPalette::Mid);
        separator.setAlphaF(0.36F);
        fill = separator;
    } else {
        QLinearGradient gradient(track.topLeft(), track.bottomLeft());
        gradient.setColorAt(0, QColor::fromRgbF(0.86F, 0.86F, 0.87F));
        gradient.setColorAt(1, QColor::fromRgbF(0.81F, 0.81F, 0.83F));
        fill = gradient;
    }
    const double radius = trackHeight / 2;
    // On but not applied gets a 1.5-pixel warning outline; every other state gets a faint
    // hairline.
    painter.setPen(on && !applied ? QPen(notAppliedColor(), 1.5) : QPen(QColor(0, 0, 0, dark ? 36 : 18), 0.5));
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);

    // With the track starting at x 0.5, the knob's x is 0.5 + 37.5 - 1 - 20 = 17 when on and 1.5
    // when off.
    const double knobX = on ? track.right() - inset - knobDiameter : track.left() + inset;
    const QRectF knob(knobX, track.top() + inset, knobDiameter, knobDiameter);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 41));
    // A soft shadow is drawn 0.75 pixels lower, beneath the knob itself.
    painter.drawEllipse(knob.translated(0, 0.75));
    painter.setPen(QPen(QColor(0, 0, 0, 31), 0.5));
    painter.setBrush(dark ? palette().color(QPalette::Window) : QColor(Qt::white));
    painter.drawEllipse(knob);
}

} // namespace halvern
