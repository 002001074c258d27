/*
 * Files programs known by their path under rows, and says how the rows are shown, using a table of
 * well-known programs matched against the machine's root-owned files. `tables()` keeps one static
 * cache on the GUI thread. It is rebuilt when the machine root or home changes, after 60 seconds
 * of uptime, or when uptime goes backwards. A rebuild also drops the cached member lists.
 * `filedRowIdentifier` decides a row from three sources in turn: the sole system unit, then the
 * desktop owner, then the first matching rule. `filedMemberIdentifiers` goes the other way and
 * gathers every identifier that resolves to a given row, keeping the result for ten seconds.
 * Service unit descriptions sit in a separate static map.
 */
#include "app/coordination/built-in/ProgramFiling.h"

#include "BuiltInTables.h"
#include "app/catalogue/ApplicationCatalog.h"
#include "app/coordination/built-in/TableText.h"
#include "app/localization/L10n.h"
#include "app/platform/desktop-entries/OwnedFiles.h"
#include "app/platform/service-units/ServiceUnits.h"
#include "platform/dispatch/Clock.h"
#include "shared/ownership/ObservedOwnerRegistry.h"

#include <map>
#include <set>

namespace halvern {
namespace {

namespace fs = std::filesystem;

using builtin::optionalCell;
using builtin::textCell;

// The table is matched against the files it names as they are now; packages come and go rarely.
constexpr double tableLifetime = 60;
// A blocked row's members are listed again after this many seconds of uptime.
constexpr double membersLifetime = 10;
// Cap on remembered service units; reaching it clears the whole map rather than evicting one
// entry.
constexpr std::size_t mostRememberedUnits = 512;

// One table entry resolved against this machine; `kind` decides which of `path` and `match` are
// used.
struct Rule {
    enum class Kind { program, programPrefix, folder, unit } kind = Kind::program;
    // program: the canonical program; programPrefix: its canonical folder; folder: the canonical folder.
    fs::path path;
    // programPrefix: the beginning of the file name; unit: the service.
    std::string match;
    // The row it is filed under; empty for a row of its own.
    std::string row;
    // When `nameSource` is "phrase", this is looked up in the interface language each time the row
    // is shown; otherwise it is shown as written.
    std::string_view name;
    std::string_view nameSource;
    std::string_view symbol;
    std::string_view tint;
    std::string_view iconPath;
};

// With an empty root the absolute path is used as is; with root "/mnt/sys", "/usr/bin/foo" becomes
// "/mnt/sys/usr/bin/foo", because `relative_path` drops the leading "/".
fs::path rooted(const fs::path& root, std::string_view absolute) {
    return root.empty() ? fs::path(absolute) : root / fs::path(absolute).relative_path();
}

// The canonical path only when the file exists and `ownerOf` reports root, so a file the user
// could write never satisfies a rule.
std::optional<fs::path> rootsFile(const app::DesktopLocations& locations, std::string_view absolute) {
    const auto canonical = app::existingCanonical(rooted(locations.root, absolute));
    if (!canonical || app::ownerOf(*canonical, locations.home, locations.root) != app::FileOwner::root) {
        return std::nullopt;
    }
    return canonical;
}

// The table's rules for the files of this machine as they are now: a rule whose file is missing, or
// not root's, matches nothing.
std::vector<Rule> compileRules(const app::DesktopLocations& locations) {
    std::vector<Rule> rules;
    // Rules whose file is missing are skipped with `continue`, so the compiled list is the table's
    // order minus those rules.
    for (const auto& [kind, match, row, name, nameSource, symbol, tint, iconPath] : builtin::linuxPrograms) {
        Rule rule;
        rule.name = name;
        rule.nameSource = nameSource;
        rule.symbol = symbol;
        rule.tint = tint;
        rule.iconPath = iconPath;
        // A row naming a program by path must exist and is rewritten to its canonical path, so it
        // compares equal to identifiers built from canonical paths. If the program is absent, the
        // whole rule is dropped. Other row identifiers are kept verbatim.
        if (row != builtin::noneCell) {
            rule.row = std::string(row);
            if (const auto program = app::programOfIdentifier(row)) {
                const auto canonical = rootsFile(locations, program->string());
                if (!canonical) {
                    continue;
                }
                rule.row = std::string(app::pathIdentifierPrefix) + canonical->string();
            }
        }
        // "unit" rules are kept without any file check, because their service is matched later by
        // name.
        if (kind == "unit") {
            rule.kind = Rule::Kind::unit;
            rule.match = std::string(match);
        } else if (kind == "folder") {
            rule.kind = Rule::Kind::folder;
            const auto folder = rootsFile(locations, match);
            if (!folder) {
                continue;
            }
            rule.path = *folder;
        } else if (match.ends_with("*")) {
            rule.kind = Rule::Kind::programPrefix;
            const fs::path pattern(match.substr(0, match.size() - 1));
            const auto folder = rootsFile(locations, pattern.parent_path().string());
            if (!folder) {
                continue;
            }
            rule.path = *folder;
            rule.match = pattern.filename().string();
        } else {
            const auto program = rootsFile(locations, match);
            if (!program) {
                continue;
            }
            rule.path = *program;
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

// The single compiled state; `made` is false only before the first call.
struct Tables {
    bool made = false;
    fs::path root;
    fs::path home;
    double madeAt = 0;
    std::vector<Rule> rules;
    // Per row: its members and when they were listed.
    std::map<std::string, std::pair<double, std::vector<std::string>>, std::less<>> members;
};

// References and `Rule` pointers taken from the result stay valid only until a later call rebuilds
// it.
Tables& tables(const ApplicationCatalog& catalog) {
    static Tables current; // GUI thread
    const auto& locations = catalog.desktopApplicationLocations();
    const double now = dispatch::uptimeNow();
    if (!current.made || current.root != locations.root || current.home != locations.home ||
        now - current.madeAt >= tableLifetime || now < current.madeAt) {
        current.made = true;
        current.root = locations.root;
        current.home = locations.home;
        current.madeAt = now;
        current.rules = compileRules(locations);
        // Member lists are derived from the rules, so they are dropped together with them.
        current.members.clear();
    }
    return current;
}

// Table order decides: the first matching rule wins, and unit rules never match a program.
const Rule* ruleForProgram(const std::vector<Rule>& rules, const fs::path& program) {
    for (const auto& rule : rules) {
        switch (rule.kind) {
        case Rule::Kind::program:
            if (program == rule.path) {
                return &rule;
            }
            break;
        case Rule::Kind::programPrefix:
            // Prefix rules match only files directly in their folder; folder rules below use
            // `liesWithin`, so they also match nested files.
            if (program.parent_path() == rule.path && program.filename().string().starts_with(rule.match)) {
                return &rule;
            }
            break;
        case Rule::Kind::folder:
            if (app::liesWithin(program, rule.path)) {
                return &rule;
            }
            break;
        case Rule::Kind::unit: break;
        }
    }
    return nullptr;
}

// Nothing when the identifier was never observed or its observation names no single system unit.
std::optional<std::string> soleSystemUnit(const ApplicationCatalog& catalog, std::string_view identifier) {
    const auto& observations = catalog.observedOwnerRegistry().observations;
    const auto found = observations.find(std::string(identifier));
    return found == observations.end() ? std::nullopt : found->second.soleSystemUnit();
}

// A unit rule with a row groups the service there. Otherwise the service gets a row of its own,
// e.g. "cups.service" becomes `systemUnitRowPrefix` + "cups.service".
std::string unitRow(const std::vector<Rule>& rules, const std::string& unit) {
    for (const auto& rule : rules) {
        if (rule.kind == Rule::Kind::unit && rule.match == unit && !rule.row.empty()) {
            return rule.row;
        }
    }
    return std::string(systemUnitRowPrefix) + unit;
}

// Remembered per machine root and service: the app asks for every row once a second.
const std::optional<app::ServiceUnit>& serviceUnit(const app::DesktopLocations& locations, const std::string& unit) {
    // Keyed by root as well as unit, so two machine roots never share a description. An unreadable
    // unit is remembered as nullopt and is not read again until the map is cleared.
    static std::map<std::pair<std::string, std::string>, std::optional<app::ServiceUnit>> known; // GUI thread
    const auto key = std::pair(locations.root.string(), unit);
    if (const auto found = known.find(key); found != known.end()) {
        return found->second;
    }
    if (known.size() >= mostRememberedUnits) {
        known.clear();
    }
    // The clear happens before the insert, and `std::map` nodes stay put across inserts, so the
    // returned reference stays valid until a later call clears the map.
    return known.emplace(key, app::readServiceUnit(locations, unit)).first->second;
}

// Adds at most `mostListedPrograms` identifiers of programs in the folder whose names start with
// the prefix; the set removes duplicates.
void addPrograms(std::set<std::string>& members, const fs::path& folder, const std::string& prefix) {
    for (auto& program : app::programIdentifiersIn(folder, prefix, app::DesktopApplications::mostListedPrograms)) {
        members.insert(std::move(program));
    }
}

} // namespace

// Only path identifiers are filed. The system unit is checked first, so a program a service ran is
// grouped with that service even when a desktop application also owns it. A matching rule with an
// empty row means the program is its own row, which gives nothing.
std::optional<std::string> filedRowIdentifier(const ApplicationCatalog& catalog, std::string_view identifier) {
    const auto program = app::programOfIdentifier(identifier);
    if (!program) {
        return std::nullopt;
    }
    const auto& rules = tables(catalog).rules;
    if (const auto unit = soleSystemUnit(catalog, identifier)) {
        return unitRow(rules, *unit);
    }
    if (const auto owner = catalog.desktopOwner(identifier)) {
        return owner->application->identifier;
    }
    if (const auto* rule = ruleForProgram(rules, *program); rule && !rule->row.empty()) {
        return rule->row;
    }
    return std::nullopt;
}

// Only for a path identifier no desktop entry claims. A rule that files the program under another
// row supplies no presentation here, so such a program falls back to its file name, like a program
// no rule matches.
std::optional<ObservedSystemServicePresentation> linuxProgramPresentation(const ApplicationCatalog& catalog,
                                                                          std::string_view identifier) {
    const auto program = app::programOfIdentifier(identifier);
    if (!program || catalog.desktopOwner(identifier)) {
        return std::nullopt;
    }
    if (const auto* rule = ruleForProgram(tables(catalog).rules, *program); rule && rule->row.empty()) {
        const std::string name =
            rule->nameSource == "phrase" ? L10n::lookup(rule->name) : std::string(rule->name);
        return ObservedSystemServicePresentation{name, textCell(rule->symbol), textCell(rule->tint),
                                                 optionalCell(rule->iconPath)};
    }
    // The file's name, not its path: the path is the row's identifier, shown where the row is inspected.
    return ObservedSystemServicePresentation{program->filename().string(), "terminal.fill", "gray", std::nullopt};
}

// For "cups.service" with no description the name is "cups". A unit without ".service" (rfind
// gives npos) keeps its whole name, e.g. "foo.socket".
std::optional<ObservedSystemServicePresentation> systemUnitRowPresentation(std::string_view identifier) {
    if (!identifier.starts_with(systemUnitRowPrefix)) {
        return std::nullopt;
    }
    const std::string unit(identifier.substr(systemUnitRowPrefix.size()));
    // Reads the current desktop locations rather than a catalogue's, so it needs no catalogue
    // argument.
    const auto& described = serviceUnit(app::DesktopLocations::current(), unit);
    std::string name = described && !described->description.empty() ? described->description
                                                                      : unit.substr(0, unit.rfind(".service"));
    return ObservedSystemServicePresentation{std::move(name), "gearshape.2.fill", std::string(secondaryTint),
                                             "halvern-icon://system-services"};
}

// A cached list is reused only when it is under ten seconds old and uptime has not gone backwards
// since it was made.
std::vector<std::string> filedMemberIdentifiers(const ApplicationCatalog& catalog, std::string_view row) {
    const double now = dispatch::uptimeNow();
    auto& cache = tables(catalog).members;
    if (const auto found = cache.find(row);
        found != cache.end() && now >= found->second.first && now - found->second.first < membersLifetime) {
        return found->second.second;
    }
    std::set<std::string> members;
    if (const auto* application = catalog.desktopApplications().withIdentifier(row)) {
        for (auto& member : catalog.desktopApplications().memberIdentifiers(*application)) {
            members.insert(std::move(member));
        }
    }
    // Adds what the table rules filed under this row name directly: exact programs, programs
    // matching a prefix, and programs in folders.
    for (const auto& rule : tables(catalog).rules) {
        if (rule.row != row) {
            continue;
        }
        switch (rule.kind) {
        case Rule::Kind::program: members.insert(std::string(app::pathIdentifierPrefix) + rule.path.string()); break;
        case Rule::Kind::programPrefix: addPrograms(members, rule.path, rule.match); break;
        case Rule::Kind::folder: addPrograms(members, rule.path, {}); break;
        case Rule::Kind::unit: break; // its programs are those seen running in it, below
        }
    }
    // Each observed path identifier is filed afresh, which brings in programs seen running inside
    // the row's system units.
    for (const auto& [identifier, observation] : catalog.observedOwnerRegistry().observations) {
        if (identifier.starts_with(app::pathIdentifierPrefix) && filedRowIdentifier(catalog, identifier) == row) {
            members.insert(identifier);
        }
    }
    // The row's own identifier is never listed among its members, even when a rule or observation
    // yields it.
    members.erase(std::string(row));
    // Sorted and free of duplicates, as the set left them.
    std::vector<std::string> list(members.begin(), members.end());
    // Overwrites any stale entry, so its timestamp restarts the ten-second window.
    cache.insert_or_assign(std::string(row), std::pair(now, list));
    return list;
}

} // namespace halvern
