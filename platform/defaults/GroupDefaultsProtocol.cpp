/*
 * Builds the two interfaces, which fix the argument kinds each selector takes, and the
 * code-signing requirements; every requirement starts from membership of the group's team and
 * narrows it by program identifier.
 */
#include "platform/defaults/GroupDefaultsProtocol.h"

namespace halvern::defaults {

xpc::Interface groupDefaultsInterface() {
    using xpc::ValueKind;
    return xpc::Interface()
        .add(groupselectors::setObject, {ValueKind::data, ValueKind::text})
        .add(groupselectors::removeObject, {ValueKind::text})
        .add(groupselectors::replaceObject, {ValueKind::data, ValueKind::data, ValueKind::text});
}

xpc::Interface standardDefaultsInterface() {
    // The standard interface is the group one plus a single selector, so both services take the
    // three group calls with the same argument kinds.
    return groupDefaultsInterface().add(standardselectors::protectStandardDefaults, {xpc::ValueKind::data});
}

std::string standardDefaultsClientRequirement() {
    return groupMemberRequirement() + " and identifier \"" + standardDefaultsClientIdentifier + "\"";
}

std::string groupMemberRequirement() {
    return std::string("anchor apple generic and certificate leaf[subject.OU] = \"") + groupTeamIdentifier +
           "\"";
}

std::string groupDefaultsHostRequirement() {
    return groupMemberRequirement() + " and identifier \"" + groupDefaultsHostIdentifier + "\"";
}

} // namespace halvern::defaults
