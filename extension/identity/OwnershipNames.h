#pragma once

#include <string>
#include <string_view>
#include <vector>

// How the ownership resolver compares names of processes and applications.
namespace halvern::ownershipNames {

// Names that never count as a name match.
bool isGenericExecutableName(std::string_view normalizedName);

// The comparison form of a name: lower-cased with the Unicode default case mapping, keeping only
// letters, marks and numbers, in order.
std::string normalizedName(std::string_view name);

// The significant segments of a bundle identifier, in order: pieces between characters that are
// neither letters nor numbers, at least 3 characters long, neither generic nor ignored.
std::vector<std::string> bundleIdentifierSegments(std::string_view identifier);

// Whether two names are the same non-generic, non-empty name once normalised.
bool matchesNonGenericName(std::string_view a, std::string_view b);

} // namespace halvern::ownershipNames
