/*
 * Implements the pulse-line trigger button. Entering and leaving the widget drive a hover progress
 * from 0 to 1, animated unless motion is reduced, and each paint uses that progress for the
 * square's opacity and the line's colour. Presses rescale the drawing through `pressScale`, and
 * `event` repaints on each press and release so the scale changes at once. Accessible texts are
 * set at construction and again on every interface language change.
 */
#include "app/live-monitor/views/LiveMonitorTrigger.h"

#include "app/live-monitor/views/LiveMonitorStyle.h"
#include "app/localization/HalvernLocaleModifier.h"
#include "app/localization/L10n.h"
#include "app/platform/reduce-motion/ReduceMotion.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

namespace halvern {
namespace {

QColor mix(const QColor& from, const QColor& to, double t) {
    return QColor::fromRgbF(static_cast<float>(from.redF() + (to.redF() - from.redF()) * t),
                            static_cast<float>(from.greenF() + (to.greenF() - from.greenF()) * t),
                            static_cast<float>(from.blueF() + (to.blueF() - from.blueF()) * t),
                            static_cast<float>(from.alphaF() + (to.alphaF() - from.alphaF()) * t));
}

} // namespace

LiveMonitorTrigger::LiveMonitorTrigger(std::function<void()> action, const app::ReduceMotion& reduceMotion,
                                       QWidget* parent)
    : QAbstractButton(parent), reduceMotion(reduceMotion) {
    setFixedSize(side, side);
    setFocusPolicy(Qt::NoFocus);
    hoverAnimation.setDuration(160);
    hoverAnimation.setEasingCurve(QEasingCurve::OutCubic);
    // Each animation step stores the value as the progress and repaints.
    connect(&hoverAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        progress = value.toDouble();
        update();
    });
    // An empty action makes a click do nothing.
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action) {
            action();
        }
    });
    onInterfaceLanguageChange(this, [this] { retitle(); });
    retitle();
}

void LiveMonitorTrigger::retitle() {
    setAccessibleName(QString::fromStdString(L10n::text("Open live traffic monitor")));
    setAccessibleDescription(QString::fromStdString(L10n::text("Shows this computer's current traffic and connection checks")));
}

double LiveMonitorTrigger::pressScale() const {
    return isDown() && !reduceMotion.isOn() ? 0.97 : 1.0;
}

void LiveMonitorTrigger::setHovered(bool hover) {
    // Repeated enter or leave events with no change in state leave a running animation alone.
    if (hover == hovered) {
        return;
    }
    hovered = hover;
    hoverAnimation.stop();
    const double target = hovered ? 1.0 : 0.0;
    // Under reduced motion the animation stays stopped and the progress jumps straight to its end.
    if (reduceMotion.isOn()) {
        progress = target;
        update();
        return;
    }
    // Starts from the current progress, so leaving halfway through entering runs back from, say,
    // 0.6 to 0 over the full 160 ms instead of jumping.
    hoverAnimation.setStartValue(progress);
    hoverAnimation.setEndValue(target);
    hoverAnimation.start();
}

void LiveMonitorTrigger::enterEvent(QEnterEvent*) {
    setHovered(true);
}

void LiveMonitorTrigger::leaveEvent(QEvent*) {
    setHovered(false);
}

bool LiveMonitorTrigger::event(QEvent* event) {
    // The pressed look follows the button's down state, which presses and releases change.
    const bool handled = QAbstractButton::event(event);
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease) {
        update();
    }
    return handled;
}

void LiveMonitorTrigger::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF frame(0, 0, side, side);
    // Scales about the centre: at 0.97 the 28 px drawing shrinks by 0.42 px on each side.
    painter.translate(frame.center());
    painter.scale(pressScale(), pressScale());
    painter.translate(-frame.center());
    if (progress > 0) {
        painter.setPen(Qt::NoPen);
        // The square's fill fades in with the progress, up to 8% of the text colour.
        painter.setBrush(LiveMonitorStyle::primary(palette(), 0.08 * progress));
        painter.drawRoundedRect(frame, 7, 7);
    }
    // A pulse line, 14 wide.
    const auto c = frame.center();
    QPainterPath pulse;
    // The line is flat from −7 to −3.5, rises 5, drops to 5 below the centre line, returns to it
    // at +3.5, and runs flat to +7.
    pulse.moveTo(c.x() - 7, c.y());
    pulse.lineTo(c.x() - 3.5, c.y());
    pulse.lineTo(c.x() - 1.5, c.y() - 5);
    pulse.lineTo(c.x() + 1.5, c.y() + 5);
    pulse.lineTo(c.x() + 3.5, c.y());
    pulse.lineTo(c.x() + 7, c.y());
    // Progress 0 draws the line in the secondary colour and 1 in the accent colour.
    const auto colour = mix(LiveMonitorStyle::secondary(palette()), LiveMonitorStyle::accent(palette()), progress);
    painter.setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(pulse);
}

} // namespace halvern
