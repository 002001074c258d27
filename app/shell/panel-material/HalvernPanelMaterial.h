#pragma once

#include <QWidget>

namespace halvern {

// The translucent background of the panel's pages: the window colour, mostly opaque (the desktop
// cannot blur what lies behind), under a faint diagonal tint, in a rectangle with rounded corners
// (none for an ordinary window). Clicks pass through it to whatever lies beneath. GUI thread.
class HalvernPanelMaterial : public QWidget {
    Q_OBJECT
public:
    explicit HalvernPanelMaterial(QWidget* parent = nullptr);

    static constexpr double cornerRadius = 18;
    void setCornerRadius(double radius);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double radius = cornerRadius; // GUI thread
};

} // namespace halvern
