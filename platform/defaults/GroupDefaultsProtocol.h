#pragma once

#include "platform/xpc/Interface.h"

#include <string>

// The group-suite service: how processes that may not write the application group's defaults database
// themselves (every process but root in an installation) change it. The traffic bridge helper hosts it and
// admits only programs signed by the group's team. Values travel as coding::encodeValue JSON in a data
// argument; every call is answered with a Boolean: true when the change was stored.
namespace halvern::defaults {

inline constexpr const char* groupDefaultsServiceName = "com.tovesmark.halvern.GroupDefaults";
// The team whose programs may change the group suite, and the program that hosts the service.
inline constexpr const char* groupTeamIdentifier = HALVERN_TEAM_IDENTIFIER;
inline constexpr const char* groupDefaultsHostIdentifier = HALVERN_HELPER_IDENTIFIER;

namespace groupselectors {
// (value: data, key: text)
inline constexpr const char* setObject = "setObject:forKey:withReply:";
// (key: text)
inline constexpr const char* removeObject = "removeObjectForKey:withReply:";
// (expected: data, or nil for a key that holds nothing readable; value: data; key: text): stores the value
// only while the key holds the expected one, so that a read-modify-write made by a client stays one change.
inline constexpr const char* replaceObject = "replaceObject:withObject:forKey:withReply:";
} // namespace groupselectors

xpc::Interface groupDefaultsInterface();

// The standard-defaults service, a sibling hosted by the same helper: it changes the app's standard
// defaults of the CALLER'S user (the user the kernel names for the peer's socket, never one a message
// names), kept where only root writes them (see ProtectedDefaults.h). It admits the app alone, answers the
// three selectors above with the same arguments and replies, and one more.
inline constexpr const char* standardDefaultsServiceName = "com.tovesmark.halvern.StandardDefaults";
inline constexpr const char* standardDefaultsClientIdentifier = HALVERN_APPLICATION_IDENTIFIER;

namespace standardselectors {
// (values: data, a coded dictionary): makes the caller's protected standard defaults, holding these values
// (the user's own defaults until then), unless they exist already; true when they exist afterwards.
inline constexpr const char* protectStandardDefaults = "protectStandardDefaults:withReply:";
} // namespace standardselectors

xpc::Interface standardDefaultsInterface();
// The app: the one program that may change a user's standard defaults.
std::string standardDefaultsClientRequirement();

// Any program signed by the group's team: the peers the service admits.
std::string groupMemberRequirement();
// The program hosting the service: what its clients require of it.
std::string groupDefaultsHostRequirement();

} // namespace halvern::defaults
