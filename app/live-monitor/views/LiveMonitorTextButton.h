#pragma once

#include <QAbstractButton>

namespace halvern {

// The live monitor's small text button: semibold accent-coloured text on a faint accent rounded
// rectangle that darkens while pressed; dimmed while disabled. GUI thread.
class LiveMonitorTextButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit LiveMonitorTextButton(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace halvern
