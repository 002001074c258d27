/*
 * Paints the panel background in three layers within a rounded rectangle of the current radius: a
 * mostly opaque window colour, a faint diagonal tint and a hairline outline. `setCornerRadius`
 * repaints at once. The widget ignores the mouse and focus, so it can lie over or under other
 * views without taking input.
 */
#include "app/shell/panel-material/HalvernPanelMaterial.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace halvern {

HalvernPanelMaterial::HalvernPanelMaterial(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // No system background: every pixel comes from `paintEvent`, so the corners outside the
    // rounded shape stay unpainted.
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
}

void HalvernPanelMaterial::setCornerRadius(double cornerRadius) {
    radius = cornerRadius;
    update();
}

void HalvernPanelMaterial::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), radius, radius);

    auto base = palette().color(QPalette::Window);
    // 0.94 alpha lets only a trace of what lies behind show through.
    base.setAlphaF(0.94f);
    painter.fillPath(shape, base);

    // The gradient runs from the top-left to the bottom-right corner: white at 0.08, the highlight
    // colour at 0.035 midway, and white at 0.025.
    QLinearGradient tint(QPointF(0, 0), QPointF(width(), height()));
    const auto withAlpha = [](QColor colour, double alpha) {
        colour.setAlphaF(float(alpha));
        return colour;
    };
    tint.setColorAt(0.0, withAlpha(Qt::white, 0.08));
    tint.setColorAt(0.5, withAlpha(palette().color(QPalette::Highlight), 0.035));
    tint.setColorAt(1.0, withAlpha(Qt::white, 0.025));
    painter.fillPath(shape, tint);

    // A hairline edge in place of the window shadow a frameless window does not get.
    painter.setPen(QPen(withAlpha(palette().color(QPalette::WindowText), 0.16), 1));
    painter.drawPath(shape.translated(0, 0));
}

} // namespace halvern
