#pragma once

#include <QAbstractButton>

namespace halvern {

// The header's traffic-control switch: a 37.5 x 22 capsule with a 20-point knob that rests right when
// on. It shows the value it is given and does not flip itself: a click only reports `clicked`, and the
// coordinator's answer sets the value. On but not applied (the filter does not run), the knob stays
// right on the track of an off switch, outlined in the warning colour. GUI thread.
class FilterToggle : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr double trackWidth = 37.5;
    static constexpr double trackHeight = 22;
    static constexpr double inset = 1;
    static constexpr double knobDiameter = 20;

    explicit FilterToggle(QWidget* parent = nullptr);

    // `applied`: what the switch turns on is enforced now.
    void setOn(bool on, bool applied = true);
    bool isOn() const { return on; }
    bool isApplied() const { return applied; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // GUI thread.
    bool on = false;
    bool applied = true;
};

} // namespace halvern
