#pragma once

#include "app/coordination/built-in/BuiltInCatalogue.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where a program the extension knows by its path ("path./usr/lib/chromium/chromium") is shown on this
// platform, and what a row that programs are filed under stands for. The identity a flow is judged by
// stays the program's own; this only decides the row it is counted and shown under, and which further
// identifiers a blocked row's rule names. Only what the user's programs cannot write decides it: the
// system service root's service manager ran the program in (as the extension saw it), root's desktop
// entries and folders, the table of well-known programs and services. GUI thread.
namespace halvern {

// Rows of system services that no table groups: this prefix and the service ("foo.service").
inline constexpr std::string_view systemUnitRowPrefix = "com.tovesmark.halvern.system.unit.";

// The row a program known by its path is filed under: the group or service row of the system service
// it ran in alone, else the installed application it belongs to, else its well-known group; nothing
// for any other identifier and for a program that is its own row.
std::optional<std::string> filedRowIdentifier(const ApplicationCatalog& catalog, std::string_view identifier);

// How the own row of a program known by its path is shown when no installed application claims it:
// as the table of well-known programs names it, else under its file name; nothing for any other
// identifier.
std::optional<ObservedSystemServicePresentation> linuxProgramPresentation(const ApplicationCatalog& catalog,
                                                                          std::string_view identifier);

// How the row of a system service that no table groups is shown: its unit's description, else its
// name; nothing for any other identifier.
std::optional<ObservedSystemServicePresentation> systemUnitRowPresentation(std::string_view identifier);

// The identifiers a blocked row's rule names besides its own and its table members: the programs of
// its installed application or of its group, and every program the extension saw that is filed
// under it (those seen running in its system services among them).
std::vector<std::string> filedMemberIdentifiers(const ApplicationCatalog& catalog, std::string_view row);

} // namespace halvern
