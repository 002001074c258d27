#pragma once

#include <string>
#include <string_view>
#include <vector>

// Which identifiers one switch governs. The extension files a process under one identifier (the
// shared system-service catalogue turns daemons and helpers into a group or parent identifier);
// a rule for a group or application must therefore name every identifier filed under it, and
// traffic seen under a component must be shown under the row that governs it. Pure functions of
// fixed tables; any thread.
namespace halvern {

// The identifier followed by every signing identifier that the shared catalogue files under it
// (asked without an owner): the pairs' keys in ascending order, then the list's in catalogue order.
std::vector<std::string> systemServiceMembers(std::string_view identifier);

// The rule identifier followed by the component identifiers its rule also covers.
std::vector<std::string> coveredIdentifiers(std::string_view ruleIdentifier);

// The identifier of the row whose rule governs a component; the identifier itself when no row does.
std::string canonicalRuleIdentifier(std::string_view identifier);

bool isPhotosComponent(std::string_view identifier);
bool isDiagnosticsComponent(std::string_view identifier);
bool isAppleMediaComponent(std::string_view identifier);
bool isICloudComponent(std::string_view identifier);
bool isWeatherComponent(std::string_view identifier);

} // namespace halvern
