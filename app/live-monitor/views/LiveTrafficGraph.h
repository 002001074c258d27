#pragma once

#include "app/live-monitor/views/LiveTrafficWindow.h"

#include <QWidget>

#include <optional>

class QPainter;

namespace halvern {

// The last minute of throughput: incoming (accent) and outgoing (orange) lines over three faint
// grid lines, scaled to the window's largest rate plus 5 %, with the sample under the pointer
// marked and its figures in a tooltip, and a legend of the span and the averages below. In private
// mode nothing of the traffic shows. GUI thread.
class LiveTrafficGraph : public QWidget {
    Q_OBJECT
public:
    static constexpr double historyDuration = 60;
    static constexpr double tooltipWidth = 190;
    static constexpr int plotHeight = 73;
    static constexpr int height = 88;
    static constexpr LiveTrafficGraphGeometry::Insets insets{7, 3};

    explicit LiveTrafficGraph(QWidget* parent = nullptr);

    void setWindow(LiveTrafficWindow window);
    void setHidesActivity(bool hides);
    const LiveTrafficWindow& window() const { return shown; }

    // The pointer at `point` in the plot's coordinates, or gone (nothing).
    void updateHover(std::optional<QPointF> point);
    std::optional<QPointF> hoverLocation() const { return hover; }
    std::optional<LiveTrafficGraphGeometry::HoveredSample> hoveredSample() const;

    // The texts as drawn, in the interface language of the moment.
    QString statusText() const;
    QString averagesText() const;
    QString startLabel() const;
    QString endLabel() const;
    QString accessibilityText() const;

    QRectF plotRect() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void refresh();
    void paintLegend(QPainter& painter, const QRectF& area) const;
    void paintHover(QPainter& painter, const LiveTrafficGraphGeometry::HoveredSample& hovered) const;

    // GUI thread, all of it.
    LiveTrafficWindow shown;
    bool hidesActivity = false;
    std::optional<QPointF> hover;
};

} // namespace halvern
