#pragma once

#include <QAbstractButton>
#include <QVariantAnimation>

#include <functional>

namespace halvern {

namespace app {
class ReduceMotion;
}

// The header's button that opens and closes the live monitor: a pulse line that turns to the accent
// colour on a faint square under the pointer and shrinks slightly while pressed; both changes
// happen at once under reduced motion. It knows nothing of the live monitor beyond the action the
// header gives it. GUI thread.
class LiveMonitorTrigger : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int side = 28;

    LiveMonitorTrigger(std::function<void()> action, const app::ReduceMotion& reduceMotion, QWidget* parent = nullptr);

    bool isHovered() const { return hovered; }
    // 0 without the pointer, 1 with it; in between while the change is animated.
    double hoverProgress() const { return progress; }
    // The drawing's scale: 0.97 while pressed, unless motion is reduced.
    double pressScale() const;

    QSize sizeHint() const override { return {side, side}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    void setHovered(bool hover);
    void retitle();

    const app::ReduceMotion& reduceMotion;
    // GUI thread.
    bool hovered = false;
    double progress = 0;
    QVariantAnimation hoverAnimation;
};

} // namespace halvern
