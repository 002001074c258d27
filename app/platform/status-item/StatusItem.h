#pragma once

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QString>

#include <optional>

class QMenu;

namespace halvern::app {

// The app's button in the desktop's tray (the system tray or a status-notifier host). GUI thread.
class StatusItem : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Whether the desktop has a tray to show the item in; without one the item has no button.
    virtual bool hasButton() const = 0;
    virtual void setVisible(bool visible) = 0;
    virtual bool isVisible() const = 0;
    // The image is a finished picture: the tray does not recolour it.
    virtual void setImage(const QIcon& image) = 0;
    virtual void setToolTip(const QString& text) = 0;
    // The menu of a secondary click; the caller keeps it.
    virtual void setMenu(QMenu* menu) = 0;
    // The button's rectangle on screen when the tray tells it.
    virtual std::optional<QRect> buttonGeometry() const = 0;
    // Where the pointer was when the button was last clicked.
    virtual std::optional<QPoint> lastClickPosition() const = 0;
    // Trays draw no pressed state; the flag is kept for whoever asks.
    void setHighlighted(bool highlighted) { isHighlightedNow = highlighted; }
    bool isHighlighted() const { return isHighlightedNow; }

Q_SIGNALS:
    // A primary click on the button.
    void activated();

private:
    bool isHighlightedNow = false; // GUI thread
};

} // namespace halvern::app
