#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QVariant>

#include <optional>

namespace halvern::app {

// Whether the desktop asks for reduced motion: animations of the app happen at once while it is on.
// GNOME's org.gnome.desktop.interface enable-animations, read through the desktop portal's settings
// on the given session bus once followDesktop() is called; off until then, without a bus, and while
// nothing has been read. Tests set it directly. GUI thread.
class ReduceMotion : public QObject {
    Q_OBJECT
public:
    explicit ReduceMotion(std::optional<QDBusConnection> desktopBus = std::nullopt, QObject* parent = nullptr)
        : QObject(parent), desktopBus(std::move(desktopBus)) {}

    bool isOn() const { return on; }
    // Announces a change only.
    void setOn(bool reduce);

    // Asks the desktop portal on the desktop's bus for the setting and follows its changes. Without
    // a portal or the setting the value stays as it is.
    void followDesktop();

Q_SIGNALS:
    void changed(bool reduce);

private Q_SLOTS:
    void portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void applyEnableAnimations(const QVariant& value);

    const std::optional<QDBusConnection> desktopBus;
    bool on = false; // GUI thread
    bool following = false; // GUI thread
};

} // namespace halvern::app
