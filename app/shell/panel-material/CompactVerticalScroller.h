#pragma once

#include <QProxyStyle>
#include <QScrollBar>
#include <QWidget>

class QAbstractScrollArea;

namespace halvern {

// A vertical scroll bar 12 points wide with no track and no arrows: only a thin rounded knob in the
// secondary text colour, and none at all while the content fits or the bar is disabled. GUI thread.
class CompactVerticalScroller : public QScrollBar {
    Q_OBJECT
public:
    static constexpr int width = 12;

    explicit CompactVerticalScroller(QWidget* parent = nullptr);

    // Puts a compact scroller into `area` as its vertical bar, always shown, unless it has one.
    static void install(QAbstractScrollArea& area);

    QSize sizeHint() const override;

    // The knob's rectangle as drawn: the style's slider inset by 0.5 x 1.0; empty when none is drawn.
    QRectF knobRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    class Style;
    Style* compactStyle;
};

// Placed anywhere inside a scroll area's content, installs the compact scroller into the nearest
// scroll area that encloses it, at the next turn of the event loop after it is put in place or
// shown. Invisible (1 x 1) and transparent to the pointer.
class CompactVerticalScrollerInstaller : public QWidget {
    Q_OBJECT
public:
    explicit CompactVerticalScrollerInstaller(QWidget* parent = nullptr);

    void scheduleInstall();
    void installCompactScroller();

protected:
    bool event(QEvent* event) override;
};

} // namespace halvern
