/*
 * Declares the status item backed by a QSystemTrayIcon, keeping the tray icon and the pointer
 * position of its last triggering click.
 */
#pragma once

#include "app/platform/status-item/StatusItem.h"

class QSystemTrayIcon;

namespace halvern::app {

// The status item as a QSystemTrayIcon.
class SystemTrayStatusItem : public StatusItem {
    Q_OBJECT
public:
    explicit SystemTrayStatusItem(QObject* parent = nullptr);

    bool hasButton() const override;
    void setVisible(bool visible) override;
    bool isVisible() const override;
    void setImage(const QIcon& image) override;
    void setToolTip(const QString& text) override;
    void setMenu(QMenu* menu) override;
    std::optional<QRect> buttonGeometry() const override;
    std::optional<QPoint> lastClickPosition() const override { return clickPosition; }

private:
    QSystemTrayIcon* tray;
    // Stays empty until the first Trigger activation; each later one overwrites it.
    std::optional<QPoint> clickPosition; // GUI thread
};

} // namespace halvern::app
