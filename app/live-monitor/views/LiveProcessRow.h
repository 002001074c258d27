#pragma once

#include "app/live-monitor/model/LiveProcessSummary.h"

#include <QImage>
#include <QPointF>
#include <QWidget>

#include <functional>

class QPainter;
class QPalette;

namespace halvern {

// The icon of a busy process: the picture of its application (the bundle's icon, or the app's own
// artwork of a built-in process) when there is one, else its symbol in the secondary colour, on a
// faint 20-point tile. GUI thread.
struct LiveProcessIcon {
    static constexpr double side = 20;

    // The application's picture; a null image when the process shows its symbol.
    static QImage picture(const LiveProcessRate& process);
    static void paint(QPainter& painter, QPointF origin, const LiveProcessRate& process, const QPalette& palette);
};

// One row of the busiest processes, 26 high: icon, name and the bytes of the window, and under the
// name either the current rates (while active) or how long ago it was last active; idle rows dimmer.
// The name is drawn as plain text. GUI thread.
class LiveProcessRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int height = 26;

    // `now` gives the current time in seconds since 1970, for the idle seconds.
    LiveProcessRow(LiveProcessSummary row, std::function<double()> now, QWidget* parent = nullptr);

    void setRow(LiveProcessSummary row);
    const LiveProcessSummary& row() const { return shown; }

    // The texts as drawn, in the interface language of the moment.
    QString displayName() const;
    QString bytesText() const;
    QString detailText() const;
    QString accessibilityText() const;
    // Whole seconds since last active, at least 1.
    std::int64_t idleSeconds() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    LiveProcessSummary shown; // GUI thread
    const std::function<double()> now;
};

} // namespace halvern
