#pragma once

#include <QDBusVariant>
#include <QObject>
#include <QVariant>

namespace halvern::app {

// Whether the desktop asks for reduced motion: animations of the app happen at once while it is on.
// GNOME's org.gnome.desktop.interface enable-animations, read through the desktop portal's settings
// when the app starts reading them; off while nothing has been read. Tests set it directly. GUI
// thread.
class ReduceMotion : public QObject {
    Q_OBJECT
public:
    // The one instance, made at first use; off until the desktop says otherwise.
    static ReduceMotion& shared();

    bool isOn() const { return on; }
    // Announces a change only.
    void setOn(bool reduce);

    // Asks the desktop portal on the session bus for the setting and follows its changes. Without
    // a portal or the setting the value stays as it is.
    void followDesktop();

Q_SIGNALS:
    void changed(bool reduce);

private Q_SLOTS:
    void portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    using QObject::QObject;
    void applyEnableAnimations(const QVariant& value);

    bool on = false; // GUI thread
    bool following = false; // GUI thread
};

} // namespace halvern::app
