#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>

namespace halvern {

// A rate tile: an arrow in its tint, the rate in large figures ("•••" while hidden) and its title
// below. GUI thread.
class LiveRateMetric : public QWidget {
    Q_OBJECT
public:
    // `downwards` chooses the arrow.
    LiveRateMetric(bool downwards, QColor tint, QWidget* parent = nullptr);

    // `title` is already in the interface language; nothing hides the figure.
    void setContent(QString title, std::optional<std::int64_t> rate);
    QString rateText() const;
    QString title() const { return shownTitle; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const bool downwards;
    const QColor tint;
    // GUI thread.
    QString shownTitle;
    std::optional<std::int64_t> rate;
};

} // namespace halvern
