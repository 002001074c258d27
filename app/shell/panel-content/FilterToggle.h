#pragma once

#include <QAbstractButton>

namespace halvern {

// The header's traffic-control switch: a 37.5 x 22 capsule with a 20-point knob that rests right when
// on. It shows the value it is given and does not flip itself: a click only reports `clicked`, and the
// coordinator's answer sets the value. GUI thread.
class FilterToggle : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr double trackWidth = 37.5;
    static constexpr double trackHeight = 22;
    static constexpr double inset = 1;
    static constexpr double knobDiameter = 20;

    explicit FilterToggle(QWidget* parent = nullptr);

    void setOn(bool on);
    bool isOn() const { return on; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool on = false; // GUI thread
};

} // namespace halvern
