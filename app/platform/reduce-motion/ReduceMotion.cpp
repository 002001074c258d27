/*
 * Holds the reduce-motion flag and, once followDesktop() runs, takes it from the desktop portal. A
 * subscription to SettingChanged and one asynchronous Read of enable-animations both end in
 * applyEnableAnimations. That method unwraps the value, ignores anything that is not a bool, and
 * sets the flag to its negation through setOn. setOn emits changed only when the flag really
 * flips.
 */
#include "app/platform/reduce-motion/ReduceMotion.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace halvern::app {
namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString portalSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString interfaceGroup = QStringLiteral("org.gnome.desktop.interface");
const QString animationsKey = QStringLiteral("enable-animations");

// The portal wraps the value in one or two variants, depending on its version.
QVariant unwrapped(QVariant value) {
    // At most three layers are peeled, each only while the value really holds a QDBusVariant; a
    // variant holding a variant holding true comes out as the bool true after two passes.
    for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>();
         ++depth) {
        value = value.value<QDBusVariant>().variant();
    }
    return value;
}

} // namespace

void ReduceMotion::setOn(bool reduce) {
    // Returning on an equal value means changed fires only on an actual flip.
    if (reduce == on) {
        return;
    }
    on = reduce;
    Q_EMIT changed(on);
}

void ReduceMotion::applyEnableAnimations(const QVariant& value) {
    const auto plain = unwrapped(value);
    // A missing or non-bool value leaves the flag untouched; enable-animations true turns reduce
    // motion off.
    if (plain.typeId() == QMetaType::Bool) {
        setOn(!plain.toBool());
    }
}

void ReduceMotion::followDesktop() {
    // The following flag makes repeat calls do nothing, so the signal is connected and Read is
    // sent at most once.
    if (following || !desktopBus) {
        return;
    }
    auto bus = *desktopBus;
    if (!bus.isConnected()) {
        return;
    }
    following = true;
    // The subscription is made before the Read is sent, so changes made while the Read is in
    // flight also reach portalSettingChanged.
    bus.connect(portalService, portalPath, portalSettings, QStringLiteral("SettingChanged"), this,
                SLOT(portalSettingChanged(QString, QString, QDBusVariant)));
    auto request = QDBusMessage::createMethodCall(portalService, portalPath, portalSettings, QStringLiteral("Read"));
    request << interfaceGroup << animationsKey;
    // The watcher is parented to this object and deleted once its reply is handled; an error reply
    // leaves the flag as it is.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(request), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        const QDBusPendingReply<QDBusVariant> reply = *call;
        if (!reply.isError()) {
            applyEnableAnimations(QVariant::fromValue(reply.value()));
        }
        call->deleteLater();
    });
}

void ReduceMotion::portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    // Other groups and keys arriving on the same signal are ignored.
    if (group == interfaceGroup && key == animationsKey) {
        applyEnableAnimations(value.variant());
    }
}

} // namespace halvern::app
