#pragma once

#include "app/platform/status-item/StatusItem.h"

namespace halvern::app {

// A status item for tests: the test says whether there is a tray and where the button is, clicks
// it, and reads what the app set.
class FakeStatusItem : public StatusItem {
    Q_OBJECT
public:
    using StatusItem::StatusItem;

    bool hasButton() const override { return buttonPresent; }
    void setVisible(bool visible) override {
        visibleNow = visible;
        if (visible) {
            imageWhenShown = currentImage;
        }
    }
    bool isVisible() const override { return visibleNow; }
    void setImage(const QIcon& image) override {
        currentImage = image;
        ++imageChanges;
    }
    void setToolTip(const QString& text) override { currentToolTip = text; }
    void setMenu(QMenu* shown) override { menu = shown; }
    std::optional<QRect> buttonGeometry() const override { return geometry; }
    std::optional<QPoint> lastClickPosition() const override { return clickPosition; }

    // A click at `position` (the button's middle when none is given and the geometry is known).
    void click(std::optional<QPoint> position = std::nullopt) {
        clickPosition = position ? position : geometry ? std::optional(geometry->center()) : std::nullopt;
        Q_EMIT activated();
    }

    bool buttonPresent = true;
    std::optional<QRect> geometry;
    std::optional<QPoint> clickPosition;
    bool visibleNow = false;
    QIcon currentImage;
    // The image the item had when it was last shown (a desktop tray shows none without one).
    QIcon imageWhenShown;
    QString currentToolTip;
    QMenu* menu = nullptr;
    int imageChanges = 0;
};

} // namespace halvern::app
