/*
 * Builds the rows of the application list from the built-in tables and the application catalog.
 * baselineApplications turns each table entry into an application, service, process or snapshot
 * row and keeps the first row for each effective identifier. observedApplicationEntry makes a row
 * for an identifier seen in traffic: it tries the catalog, then a program known by its path, then
 * a service presentation, and takes the allowed state from the stored rule or else the setting for
 * new applications. isRowOfAnotherPlatform and isOfferedRow decide which rows are shown.
 */
#include "app/coordination/built-in/BuiltInCatalogue.h"

#include "BuiltInTables.h"
#include "app/catalogue/ApplicationCatalog.h"
#include "app/coordination/built-in/ProgramFiling.h"
#include "app/coordination/built-in/RuleKeys.h"
#include "app/coordination/built-in/TableText.h"
#include "app/localization/L10n.h"
#include "app/platform/settings/Settings.h"
#include "foundation/Text.h"
#include "shared/ownership/RuleIdentifiers.h"

#include <algorithm>
#include <set>

namespace halvern {
namespace {

using builtin::listCell;
using builtin::optionalCell;
using builtin::textCell;

constexpr std::string_view processPrefix = "com.halvern.process.";
constexpr std::string_view snapshotPrefix = "com.halvern.snapshot.";
constexpr std::string_view applicationSymbol = "app.fill";
constexpr std::string_view serviceSymbol = "gearshape.2.fill";

// Any cell not listed here, an empty one included, is read as halvernProcess.
ApplicationIconKind iconKindFromCell(std::string_view cell) {
    if (cell == "systemService") {
        return ApplicationIconKind::systemService;
    }
    if (cell == "noIcon") {
        return ApplicationIconKind::noIcon;
    }
    if (cell == "application") {
        return ApplicationIconKind::application;
    }
    return ApplicationIconKind::halvernProcess;
}

std::vector<std::string> strings(const std::vector<std::string_view>& views) {
    return {views.begin(), views.end()};
}

// The row of a known process: `identityName` makes the identifier and picks the presentation, so
// that neither follows the interface language; `shownName` is what the list shows.
MonitoredApplication processRow(std::string_view identityName, std::string shownName) {
    // The presentation is looked up by identityName, not shownName, so a translated display name
    // never changes the symbol or the icon.
    const auto presentation = knownProcessPresentation(identityName);
    MonitoredApplication row;
    row.id = std::string(processPrefix) + text::lowercased(identityName);
    row.name = std::move(shownName);
    row.symbol = presentation.symbol;
    row.tint = presentation.tint;
    row.applicationPath = presentation.iconPath;
    row.iconKind = presentation.iconKind;
    return row;
}

MonitoredApplication applicationRow(const ApplicationCatalog& catalog, const std::vector<std::string>& candidates,
                                    std::string name, std::string symbol, std::string tint) {
    MonitoredApplication row;
    // When the catalog finds none of the candidates, the id falls back to the first candidate and
    // filterRuleIdentifier stays unset; isRowOfAnotherPlatform reads that unset field as "not
    // installed here". With no candidates at all, the id stays empty.
    if (const auto found = catalog.application(candidates)) {
        row.id = found->id;
        row.applicationPath = found->url.string();
        row.filterRuleIdentifier = found->id;
    } else if (!candidates.empty()) {
        row.id = candidates.front();
    }
    row.name = std::move(name);
    row.symbol = std::move(symbol);
    row.tint = std::move(tint);
    row.iconKind = ApplicationIconKind::application;
    return row;
}

// Allowed as stored for new applications, else allowed.
bool newApplicationsAllowed(const app::Settings& standardDefaults) {
    // Reads newApplicationsAllowedKey; an unset key counts as allowed.
    return standardDefaults.boolean(newApplicationsAllowedKey).value_or(true);
}

} // namespace

std::vector<MonitoredApplication> baselineApplications(const ApplicationCatalog& catalog) {
    std::vector<MonitoredApplication> rows;
    std::set<std::string, std::less<>> keys;
    for (const auto& entry : builtin::builtInApplications) {
        const auto& [kind, candidateCell, nameCell, nameSource, symbol, tint, iconPath, platform] = entry;
        // Only entries whose name source is "phrase" are translated; the rest are shown as written
        // in the table.
        const std::string name = nameSource == "phrase" ? L10n::lookup(nameCell) : std::string(nameCell);
        const auto candidates = strings(listCell(candidateCell));
        MonitoredApplication row;
        if (kind == "application") {
            row = applicationRow(catalog, candidates, name, textCell(symbol), textCell(tint));
        } else if (kind == "service") {
            row.id = candidates.empty() ? std::string() : candidates.front();
            row.name = name;
            row.symbol = textCell(symbol);
            row.tint = textCell(tint);
            row.applicationPath = optionalCell(iconPath);
            row.iconKind = ApplicationIconKind::systemService;
        } else if (kind == "process") {
            row = processRow(nameCell, name);
        } else {
            // Every kind other than application, service and process is treated as a snapshot.
            row = snapshotEntry(catalog, candidates, name, textCell(symbol), textCell(tint));
        }
        // Dedup key: the effective bundle identifier, or the id when there is none. A later entry
        // that maps to an existing key is dropped, so table order decides which row survives.
        auto key = effectiveBundleIdentifier(row).value_or(row.id);
        if (keys.insert(std::move(key)).second) {
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

bool isRowOfAnotherPlatform(const MonitoredApplication& row) {
    for (const auto& [kind, candidateCell, nameCell, nameSource, symbol, tint, iconPath, platform] :
         builtin::builtInApplications) {
        // Only entries marked "macos" are checked. A row matching no such entry is never counted
        // as another platform's.
        if (platform != "macos") {
            continue;
        }
        std::vector<std::string> identifiers;
        if (kind == "process") {
            // A phrase's process row is named in the language of the moment it was made.
            identifiers = {std::string(processPrefix) + text::lowercased(nameCell),
                           std::string(processPrefix) + text::lowercased(L10n::lookup(nameCell))};
        } else {
            identifiers = strings(listCell(candidateCell));
            if (identifiers.empty()) {
                identifiers.push_back(std::string(snapshotPrefix) + text::lowercased(nameCell));
            }
        }
        // The first matching entry decides the result; later entries with the same identifier are
        // not looked at.
        if (std::find(identifiers.begin(), identifiers.end(), row.id) == identifiers.end()) {
            continue;
        }
        // An application of the table is of this machine once it was found installed here.
        const bool found = (kind == "application" || kind == "snapshot") && row.filterRuleIdentifier;
        return !found;
    }
    return false;
}

bool isOfferedRow(const MonitoredApplication& row, bool seenInTraffic, std::optional<bool> storedRule,
                  bool newApplicationsAllowed) {
    // A row is offered if it belongs here, if it was seen in traffic, or if its stored rule
    // differs from the default. For example, a stored false while new applications default to true
    // keeps a row of another platform visible.
    return !isRowOfAnotherPlatform(row) || seenInTraffic || (storedRule && *storedRule != newApplicationsAllowed);
}

std::vector<MonitoredApplication> baselineEntries(std::vector<MonitoredApplication> rows) {
    for (auto& row : rows) {
        // Works on a copy and zeroes only the byte counts.
        row.bytes = 0;
    }
    return rows;
}

MonitoredApplication processEntry(std::string_view processName) {
    return processRow(processName, std::string(processName));
}

KnownProcessPresentation knownProcessPresentation(std::string_view processName) {
    // Returns the first table entry whose name list contains processName; an unmatched name gets
    // the fixed shield, indigo and process-icon default.
    for (const auto& [names, symbol, tint, iconPath, iconKind] : builtin::knownProcesses) {
        for (const auto name : listCell(names)) {
            if (name == processName) {
                return {textCell(symbol), textCell(tint), optionalCell(iconPath), iconKindFromCell(iconKind)};
            }
        }
    }
    return {"shield.lefthalf.filled", "indigo", std::nullopt, ApplicationIconKind::halvernProcess};
}

MonitoredApplication snapshotEntry(const ApplicationCatalog& catalog, std::vector<std::string> candidates,
                                   std::string name, std::string symbol, std::string tint) {
    if (candidates.empty()) {
        // With no candidates, the id is made from the lowercased name, the same form
        // isRowOfAnotherPlatform builds for such entries.
        candidates.push_back(std::string(snapshotPrefix) + text::lowercased(name));
    }
    return applicationRow(catalog, candidates, std::move(name), std::move(symbol), std::move(tint));
}

std::optional<ObservedSystemServicePresentation> observedSystemServicePresentation(std::string_view identifier) {
    // A system unit's presentation takes precedence over the table of observed services.
    if (auto unit = systemUnitRowPresentation(identifier)) {
        return unit;
    }
    for (const auto& [rowIdentifier, name, symbol, tint, iconPath] : builtin::observedServicePresentations) {
        if (rowIdentifier == identifier) {
            return ObservedSystemServicePresentation{L10n::lookup(name), textCell(symbol), textCell(tint),
                                                     optionalCell(iconPath)};
        }
    }
    return std::nullopt;
}

MonitoredApplication observedApplicationEntry(const ApplicationCatalog& catalog, const std::string& identifier,
                                              std::int64_t bytes, const app::Settings& standardDefaults) {
    MonitoredApplication row;
    row.id = identifier;
    row.filterRuleIdentifier = identifier;
    row.bytes = bytes;
    // The catalog is tried first; an identifier it resolves is shown as that application and never
    // reaches the service branches.
    if (const auto owner = catalog.resolve(identifier)) {
        row.name = owner->name;
        row.symbol = applicationSymbol;
        row.tint = accentTint;
        row.applicationPath = owner->url.string();
        row.iconKind = ApplicationIconKind::application;
        row.isAllowed = storedRule(standardDefaults, identifier).value_or(newApplicationsAllowed(standardDefaults));
        return row;
    }

    // A program known by its path that no installed application claims: its own row, named by the
    // table of well-known programs or by its file name, its path shown where the row is inspected.
    if (const auto program = linuxProgramPresentation(catalog, identifier)) {
        row.name = program->name;
        row.symbol = program->symbol;
        row.tint = program->tint;
        row.applicationPath = program->iconPath;
        row.iconKind = ApplicationIconKind::application;
        row.isAllowed = storedRule(standardDefaults, identifier).value_or(newApplicationsAllowed(standardDefaults));
        return row;
    }

    const auto presentation = observedSystemServicePresentation(identifier);
    // Unidentified traffic always gets this name, even when a presentation exists; only that
    // presentation's symbol and tint are used.
    if (identifier == rules::systemUnidentified) {
        row.name = L10n::lookup("Unidentified Traffic");
        row.symbol = presentation ? presentation->symbol : std::string(serviceSymbol);
        row.tint = presentation ? presentation->tint : std::string(secondaryTint);
    } else if (presentation) {
        row.name = presentation->name;
        row.symbol = presentation->symbol;
        row.tint = presentation->tint;
        row.applicationPath = presentation->iconPath;
    } else {
        row.name = identifier;
        row.symbol = serviceSymbol;
        row.tint = secondaryTint;
    }
    row.iconKind = ApplicationIconKind::systemService;
    auto allowed = storedRule(standardDefaults, identifier);
    // Unidentified traffic and system services with no rule of their own inherit the stored rule
    // of systemUnattributed, before falling back to the setting for new applications.
    if (!allowed && (identifier == rules::systemUnidentified || identifier == rules::systemServices)) {
        allowed = storedRule(standardDefaults, rules::systemUnattributed);
    }
    row.isAllowed = allowed.value_or(newApplicationsAllowed(standardDefaults));
    return row;
}

} // namespace halvern
