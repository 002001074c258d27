#pragma once

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

namespace halvern {

// The full status text of a pill, hung below it while the pointer rests on the pill: a small dot
// and one line of plain text on a capsule, at its natural width. GUI thread.
class LiveDiagnosticTooltip : public QWidget {
    Q_OBJECT
public:
    explicit LiveDiagnosticTooltip(QWidget* parent);
    void setContent(QColor tint, QString detail);
    QString detail() const { return shownDetail; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor tint;         // GUI thread
    QString shownDetail; // GUI thread
};

// A short status: a coloured dot and a title; the detail is its accessible name and its tooltip.
// The tooltip lies in `overlay` (an ancestor), above its neighbours, 20 below the pill's top, its
// leading or trailing edge aligned with the pill's. GUI thread.
class LiveDiagnosticPill : public QWidget {
    Q_OBJECT
public:
    enum class TooltipAlignment { leading, trailing };

    LiveDiagnosticPill(TooltipAlignment alignment, QWidget* overlay, QWidget* parent = nullptr);
    ~LiveDiagnosticPill() override;

    // `title` and `detail` are shown as plain text.
    void setContent(QString title, QColor tint, QString detail);
    QString title() const { return shownTitle; }
    QColor tint() const { return shownTint; }
    QString detail() const { return shownDetail; }

    void setHovered(bool hovered);
    bool isHovered() const { return hovered; }
    // The tooltip while it shows.
    LiveDiagnosticTooltip* tooltip() const { return hovered ? shownTooltip.data() : nullptr; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void placeTooltip();

    const TooltipAlignment alignment;
    const QPointer<QWidget> overlay;
    // GUI thread.
    QString shownTitle;
    QColor shownTint;
    QString shownDetail;
    bool hovered = false;
    QPointer<LiveDiagnosticTooltip> shownTooltip;
};

} // namespace halvern
