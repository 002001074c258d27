/*
 * Marshals ProfileEntity over D-Bus as a two-string structure, id then name, and registers it and
 * its list so Qt can send and receive them.
 */
#include "app/automation/scripting/ScriptingBus.h"

#include <QDBusMetaType>

namespace halvern::scripting {

QDBusArgument& operator<<(QDBusArgument& argument, const ProfileEntity& entity) {
    argument.beginStructure();
    // Written in the same order the reading operator reads, or ids and names swap; each structure
    // is one (ss) entry of an a(ss) reply.
    argument << entity.id << entity.name;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, ProfileEntity& entity) {
    argument.beginStructure();
    argument >> entity.id >> entity.name;
    argument.endStructure();
    return argument;
}

void registerTypes() {
    qDBusRegisterMetaType<ProfileEntity>();
    qDBusRegisterMetaType<QList<ProfileEntity>>();
}

} // namespace halvern::scripting
