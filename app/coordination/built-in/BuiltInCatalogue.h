#pragma once

#include "app/catalogue/MonitoredApplication.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::app {
class Settings;
}

// The fixed tables the application list starts from and shows identifiers with: the catalogue of
// known applications, services, system processes and companion processes, and the presentation of
// service-group, pseudo and well-known system identifiers first seen in traffic. GUI thread (the
// catalogue asks the workspace and the phrase lookup); nothing here keeps state.
namespace halvern {

class ApplicationCatalog;

// Tints that are not plain colour names.
inline constexpr std::string_view accentTint = "accent";
inline constexpr std::string_view secondaryTint = "secondary";

// How an identifier without an application of its own is shown.
struct ObservedSystemServicePresentation {
    std::string name;
    std::string symbol;
    std::string tint;
    std::optional<std::string> iconPath;

    friend bool operator==(const ObservedSystemServicePresentation&, const ObservedSystemServicePresentation&) = default;
};

// How a known system process is shown.
struct KnownProcessPresentation {
    std::string symbol;
    std::string tint;
    std::optional<std::string> iconPath;
    ApplicationIconKind iconKind = ApplicationIconKind::halvernProcess;

    friend bool operator==(const KnownProcessPresentation&, const KnownProcessPresentation&) = default;
};

// The catalogue rows in table order, each key (the row's effective bundle identifier, else its
// id) kept once, the first row winning. Names marked as phrases are in the interface language of
// the moment; identifiers never depend on it.
std::vector<MonitoredApplication> baselineApplications(const ApplicationCatalog& catalog);

// Whether a catalogue row stands for an application or service of another platform that was not
// found here.
bool isRowOfAnotherPlatform(const MonitoredApplication& row);

// Whether a row is this machine's to offer where the user picks applications (a profile's rules): every
// row but one of another platform's that was not found here, unless it was seen in traffic or the user
// decided it. A stored rule that only says what applications without one get decides nothing (starting
// traffic control stores "allowed" for every row), and a profile without the row gives it the same.
bool isOfferedRow(const MonitoredApplication& row, bool seenInTraffic, std::optional<bool> storedRule,
                  bool newApplicationsAllowed);

// The same rows with no bytes.
std::vector<MonitoredApplication> baselineEntries(std::vector<MonitoredApplication> rows);

// The row of a known system process: id "com.halvern.process." + the name lower-cased.
MonitoredApplication processEntry(std::string_view processName);
KnownProcessPresentation knownProcessPresentation(std::string_view processName);

// The row of a companion process, made as an application row from the first candidate the
// workspace knows; no candidates stand for "com.halvern.snapshot." + the name lower-cased.
MonitoredApplication snapshotEntry(const ApplicationCatalog& catalog, std::vector<std::string> candidates,
                                   std::string name, std::string symbol, std::string tint);

// The presentation of an identifier, found by exact comparison; its name is in the interface
// language of the moment.
std::optional<ObservedSystemServicePresentation> observedSystemServicePresentation(std::string_view identifier);

// The row made for an identifier first seen in traffic, allowed as its stored rule says, else as
// stored for new applications, else allowed.
MonitoredApplication observedApplicationEntry(const ApplicationCatalog& catalog, const std::string& identifier,
                                              std::int64_t bytes, const app::Settings& standardDefaults);

} // namespace halvern
