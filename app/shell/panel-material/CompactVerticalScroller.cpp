/*
 * Draws a vertical scroll bar as a lone rounded knob, and installs it into scroll areas on demand.
 * A private proxy style replaces the bar's geometry, so painting (`knobRect`) and hit testing use
 * the same slider rectangle. `install` swaps the area's bar and pins it always-on.
 * `CompactVerticalScrollerInstaller` is a hidden child that finds its enclosing scroll area at a
 * later event-loop turn, after parenting or showing, and calls `install` on it.
 */
#include "app/shell/panel-material/CompactVerticalScroller.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStyleOptionSlider>
#include <QTimer>

namespace halvern {

// The scroll bar's geometry without arrows: the groove is the whole bar, and the slider is as long
// as the visible share of the content (at least a knob's width). Hit testing asks the same geometry.
class CompactVerticalScroller::Style : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    // The extent makes the bar 12 wide, and the slider minimum keeps the knob at least 24 long.
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
        if (metric == PM_ScrollBarExtent) {
            return CompactVerticalScroller::width;
        }
        if (metric == PM_ScrollBarSliderMin) {
            return 2 * CompactVerticalScroller::width;
        }
        return QProxyStyle::pixelMetric(metric, option, widget);
    }

    // Any other control, or an option that is not a slider option, falls back to the base style.
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl part,
                         const QWidget* widget) const override {
        const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
        if (control != CC_ScrollBar || bar == nullptr) {
            return QProxyStyle::subControlRect(control, option, part, widget);
        }
        const QRect whole = bar->rect;
        const int length = whole.height();
        // `long` keeps `length * pageStep` from overflowing `int` for large ranges.
        const long range = long(bar->maximum) - bar->minimum;
        const long total = range + bar->pageStep;
        // Slider length is the visible share of the bar. For example, a length of 400, a range of
        // 0..800 and a page step of 400 give 400*400/1200 = 133. A zero total (no range and no
        // page) fills the whole bar.
        int sliderLength = total > 0 ? int(long(length) * bar->pageStep / total) : length;
        // Clamped to at least 24 but never more than the bar, so a bar shorter than 24 gets a knob
        // as long as itself.
        sliderLength = std::clamp(sliderLength, std::min(length, 2 * CompactVerticalScroller::width), length);
        // The start is mapped over the free span (length minus slider), so a value at the maximum
        // puts the slider flush with the bottom.
        const int start = QStyle::sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition,
                                                          length - sliderLength, bar->upsideDown);
        switch (part) {
        case SC_ScrollBarSlider: return QRect(whole.x(), whole.y() + start, whole.width(), sliderLength);
        case SC_ScrollBarGroove: return whole;
        case SC_ScrollBarSubPage: return QRect(whole.x(), whole.y(), whole.width(), start);
        case SC_ScrollBarAddPage:
            return QRect(whole.x(), whole.y() + start + sliderLength, whole.width(), length - start - sliderLength);
        // Arrow buttons and other parts get an empty rectangle, so they can never be hit.
        default: return {};
        }
    }
};

CompactVerticalScroller::CompactVerticalScroller(QWidget* parent)
    : QScrollBar(Qt::Vertical, parent), compactStyle(new Style()) {
    // Parenting the style to the bar ties the style's lifetime to the bar.
    compactStyle->setParent(this);
    setStyle(compactStyle);
    // The knob does not fill its whole rectangle, so whatever lies behind the bar must show
    // through.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void CompactVerticalScroller::install(QAbstractScrollArea& area) {
    // Always there, so that the list's width does not change when it starts to scroll.
    area.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The policy is set before this early return, so a repeated install still restores always-on
    // without replacing the bar.
    if (qobject_cast<CompactVerticalScroller*>(area.verticalScrollBar()) != nullptr) {
        return;
    }
    // The scroll area takes ownership of the new bar and discards its old one.
    area.setVerticalScrollBar(new CompactVerticalScroller());
}

QSize CompactVerticalScroller::sizeHint() const {
    return {width, QScrollBar::sizeHint().height()};
}

QRectF CompactVerticalScroller::knobRect() const {
    // No knob when disabled or when there is nothing to scroll (maximum not above minimum).
    if (!isEnabled() || maximum() <= minimum()) {
        return {};
    }
    QStyleOptionSlider option;
    initStyleOption(&option);
    const QRectF knob = QRectF(style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this))
                            .adjusted(0.5, 1.0, -0.5, -1.0);
    return knob.isEmpty() ? QRectF() : knob;
}

void CompactVerticalScroller::paintEvent(QPaintEvent*) {
    const auto knob = knobRect();
    // Nothing is painted at all when there is no knob, so the bar is invisible while the content
    // fits.
    if (knob.isEmpty()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The secondary text colour: the text colour at about half strength, then at 0.62 of that.
    auto colour = palette().color(QPalette::WindowText);
    // Alpha is 0.5 × 0.62 = 0.31.
    colour.setAlphaF(0.5f * 0.62f);
    QPainterPath path;
    // Capped at half the width, so an 11-wide knob gets a radius of 5.5 and fully rounded ends.
    const double radius = std::min(6.0, knob.width() / 2);
    path.addRoundedRect(knob, radius, radius);
    painter.fillPath(path, colour);
}

CompactVerticalScrollerInstaller::CompactVerticalScrollerInstaller(QWidget* parent) : QWidget(parent) {
    setFixedSize(1, 1);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    // Without a parent there is nothing to search yet; the later ParentChange event schedules the
    // install.
    if (parent != nullptr) {
        scheduleInstall();
    }
}

bool CompactVerticalScrollerInstaller::event(QEvent* event) {
    // The base handler runs first, and its result is returned unchanged; the install is only
    // scheduled alongside it.
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) {
        scheduleInstall();
    }
    return handled;
}

void CompactVerticalScrollerInstaller::scheduleInstall() {
    // Later, not now: the scroll area may still be putting itself together around the content.
    QTimer::singleShot(0, this, [guard = QPointer(this)] {
        if (guard) {
            guard->installCompactScroller();
        }
    });
}

void CompactVerticalScrollerInstaller::installCompactScroller() {
    // Walks up from the parent and uses the nearest scroll area (through its viewport, for area
    // content). Without one, nothing happens.
    for (auto* ancestor = parentWidget(); ancestor != nullptr; ancestor = ancestor->parentWidget()) {
        if (auto* area = qobject_cast<QAbstractScrollArea*>(ancestor)) {
            CompactVerticalScroller::install(*area);
            return;
        }
    }
}

} // namespace halvern
