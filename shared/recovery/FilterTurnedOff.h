#pragma once

#include "platform/defaults/Defaults.h"

#include <string>
#include <vector>

// What goes with the network filter's configuration turned off (the emergency exit, `Halvern
// --disable-network-filter`): traffic control stored as off in the user's standard defaults, so that the app's
// next start does not turn the filter on again, and the application group's shared block list emptied, its
// revision advanced.
namespace halvern::recovery {

inline constexpr const char* filterEnabledKey = "halvern.filterEnabled";
inline constexpr const char* sharedBlockedIdentifiersKey = "halvern.sharedBlockedBundleIdentifiers";
inline constexpr const char* sharedBlockedRevisionKey = "halvern.sharedBlockedRulesRevision";

// Stores both in `standard` and `group` (either may be null: nothing is stored there, and that is no failure).
// What could not be stored, in English, in the order tried; empty when everything was.
std::vector<std::string> storeFilterTurnedOff(defaults::Defaults* standard, defaults::Defaults* group);

// "The filter was turned off, but A, B and C." for what could not be stored.
std::string turnedOffButText(const std::vector<std::string>& failures);

// The exit statuses of the installation's root program that turns the filter off (halvern-disable-network-filter).
// pkexec's own (126, 127) are never among them.
namespace shutdownstatus {
inline constexpr int turnedOff = 0;
// Nothing was changed: the configuration could not be read or saved, or the program does not run as root.
inline constexpr int failed = 1;
inline constexpr int wrongUse = 2;
// There is no configuration of Halvern's to turn off; nothing was changed.
inline constexpr int notSetUp = 3;
// The configuration is off, but not all that goes with it was stored.
inline constexpr int turnedOffPartly = 4;
} // namespace shutdownstatus

} // namespace halvern::recovery
