#pragma once

#include "app/platform/panels/PanelWindow.h"

#include <functional>

class QToolButton;

namespace halvern {

// The small round close button at the top-left corner of a detached panel: a window of its own, one
// level above the panel, that never takes the keyboard. GUI thread.
class PanelDismissAffordancePanel : public app::PanelWindow {
    Q_OBJECT
public:
    static constexpr int side = 30;
    explicit PanelDismissAffordancePanel(QWidget* parent = nullptr);
};

// The button's face: a dark ring, a grey middle ring and a face that is translucent in a dark
// appearance, with an "x" in it.
class PanelDismissAffordanceView : public QWidget {
    Q_OBJECT
public:
    PanelDismissAffordanceView(std::function<void()> onDismiss, std::function<void(bool)> onHoverChanged,
                               QWidget* parent = nullptr);

    QToolButton* button() const { return closeButton; }
    // The face colour for the current appearance.
    QColor faceColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    const std::function<void()> onDismiss;
    const std::function<void(bool)> onHoverChanged;
    QToolButton* closeButton;
};

} // namespace halvern
