/*
 * Implements StatusItem on a QSystemTrayIcon that the object owns. The setters pass straight
 * through to the tray. A Trigger activation records the pointer position before emitting
 * activated. buttonGeometry reports the tray's rectangle only when Qt gives a usable one.
 */
#include "app/platform/status-item/SystemTrayStatusItem.h"

#include <QCursor>
#include <QSystemTrayIcon>

namespace halvern::app {

SystemTrayStatusItem::SystemTrayStatusItem(QObject* parent) : StatusItem(parent), tray(new QSystemTrayIcon(this)) {
    connect(tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only Trigger counts; other activation reasons emit nothing and leave clickPosition as it
        // was.
        if (reason != QSystemTrayIcon::Trigger) {
            return;
        }
        // Taken now: by the time a retry looks for the anchor the pointer may have moved on.
        clickPosition = QCursor::pos();
        Q_EMIT activated();
    });
}

bool SystemTrayStatusItem::hasButton() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void SystemTrayStatusItem::setVisible(bool visible) {
    tray->setVisible(visible);
}

bool SystemTrayStatusItem::isVisible() const {
    return tray->isVisible();
}

void SystemTrayStatusItem::setImage(const QIcon& image) {
    tray->setIcon(image);
}

void SystemTrayStatusItem::setToolTip(const QString& text) {
    tray->setToolTip(text);
}

void SystemTrayStatusItem::setMenu(QMenu* menu) {
    tray->setContextMenu(menu);
}

std::optional<QRect> SystemTrayStatusItem::buttonGeometry() const {
    const auto geometry = tray->geometry();
    // An invalid or empty rectangle means the host gives no place for the icon, so nullopt lets
    // the caller fall back on the click position.
    if (!geometry.isValid() || geometry.isEmpty()) {
        return std::nullopt;
    }
    return geometry;
}

} // namespace halvern::app
