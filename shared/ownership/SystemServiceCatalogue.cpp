/*
 * Builds two lookup structures on first use from embedded tab-separated data: the system-service
 * catalogue, which maps signing identifiers to a service or parent identifier through pairs and a
 * fixed list, and the dedicated cloud-storage endpoint settings. Both are function-local statics,
 * so each is built once and later calls share it. systemServiceOwner checks the pairs before the
 * list. isDedicatedICloudEndpoint normalises a host, then checks the exclusions, the storage
 * pattern and the domain suffixes, in that order.
 */
#include "shared/ownership/SystemServiceCatalogue.h"

#include "shared/ownership/EmbeddedData.h"
#include "foundation/Text.h"

#include <algorithm>

// GCC 12 reports uninitialised members inside its own <regex> implementation; they are not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>

namespace halvern {
namespace {

// The tab-separated rows of a data table, comments and blank lines left out.
std::vector<std::vector<std::string_view>> rows(std::string_view table) {
    std::vector<std::vector<std::string_view>> out;
    while (!table.empty()) {
        // A final line with no newline is still read: find gives npos, substr takes the rest, and
        // the table becomes empty.
        const auto end = table.find('\n');
        const auto line = table.substr(0, end);
        table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
        // Only an empty line counts as blank; a line of spaces becomes a one-column row.
        if (line.empty() || line.front() == '#') {
            continue;
        }
        std::vector<std::string_view> columns;
        std::string_view rest = line;
        // Splits at every tab and keeps empty columns: a, tab, tab, b gives a, an empty column and
        // b. All views point into `table`.
        while (true) {
            const auto tab = rest.find('\t');
            columns.push_back(rest.substr(0, tab));
            if (tab == std::string_view::npos) {
                break;
            }
            rest = rest.substr(tab + 1);
        }
        out.push_back(std::move(columns));
    }
    return out;
}

struct ListEntry {
    std::string_view result;
    bool onlyWithoutOwner = false;
};

struct Catalogue {
    SystemServiceOwnerTable pairs;
    // The fixed list. Its identifiers are distinct, so looking one up finds the entry that
    // comparing them in order would find first; this runs for every flow.
    TextMap<ListEntry> list;
    std::vector<SystemServiceListEntry> orderedList;
    // Every value of the pairs and the list.
    TextSet serviceIdentifiers;
};

const Catalogue& catalogue() {
    static const Catalogue instance = [] {
        Catalogue built;
        for (const auto& row : rows(embedded::systemServiceCatalogue)) {
            // Rows with fewer than three columns, or with an unknown first column, are skipped
            // without notice.
            if (row.size() < 3) {
                continue;
            }
            if (row[0] == "pair") {
                // emplace keeps the first row for a repeated signing identifier and ignores later
                // ones.
                built.pairs.emplace(std::string(row[1]), std::string(row[2]));
                built.serviceIdentifiers.emplace(row[2]);
            } else if (row[0] == "list") {
                // Only a fourth column of exactly unowned sets the flag; any other fourth column
                // is ignored.
                const bool onlyWithoutOwner = row.size() > 3 && row[3] == "unowned";
                built.list.emplace(std::string(row[1]), ListEntry{row[2], onlyWithoutOwner});
                // The ordered list takes every list row in catalogue order, while `list` keeps
                // only the first row for each identifier.
                built.orderedList.push_back({row[1], row[2], onlyWithoutOwner});
                built.serviceIdentifiers.emplace(row[2]);
            }
        }
        return built;
    }();
    return instance;
}

struct EndpointSettings {
    std::vector<std::string_view> excludedHosts;
    std::vector<std::string_view> domains;
    std::optional<std::regex> storageHostPattern;
};

const EndpointSettings& endpointSettings() {
    static const EndpointSettings instance = [] {
        EndpointSettings built;
        for (const auto& row : rows(embedded::dedicatedICloudEndpoints)) {
            if (row.size() < 2) {
                continue;
            }
            if (row[0] == "excluded") {
                built.excludedHosts.push_back(row[1]);
            } else if (row[0] == "domain") {
                built.domains.push_back(row[1]);
            } else if (row[0] == "pattern") {
                // A later pattern row replaces an earlier one; an invalid expression makes the
                // std::regex constructor throw while the static is being built.
                built.storageHostPattern.emplace(std::string(row[1]), std::regex::ECMAScript);
            }
        }
        return built;
    }();
    return instance;
}

// Allows only lowercase letters, digits, hyphen and dot; the host is lowercased first, so
// uppercase input passes, while underscores and non-ASCII names fail.
bool isHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The longest host a name server accepts; nothing longer can match the storage pattern, and the
// regular-expression engine is kept away from unbounded input.
constexpr std::size_t longestHost = 253;

} // namespace

const SystemServiceOwnerTable& systemServiceOwnerPairs() {
    return catalogue().pairs;
}

const std::vector<SystemServiceListEntry>& systemServiceOwnerList() {
    return catalogue().orderedList;
}

bool isSystemServiceIdentifier(std::string_view identifier) {
    const auto& identifiers = catalogue().serviceIdentifiers;
    return identifiers.find(identifier) != identifiers.end();
}

std::optional<std::string_view> systemServiceOwner(std::string_view signingIdentifier,
                                                   const std::optional<ApplicationOwner>& owner) {
    const auto& table = catalogue();
    // Pairs take precedence: an identifier found in both pairs and list gets the pair's value,
    // whatever the owner.
    if (const auto pair = table.pairs.find(signingIdentifier); pair != table.pairs.end()) {
        return std::string_view(pair->second);
    }
    const auto entry = table.list.find(signingIdentifier);
    // An unowned-only entry with an owner given returns nothing; there is no further fallback.
    if (entry == table.list.end() || (entry->second.onlyWithoutOwner && owner)) {
        return std::nullopt;
    }
    return entry->second.result;
}

std::optional<std::vector<std::uint8_t>>
preferredAuditToken(const std::optional<std::vector<std::uint8_t>>& application,
                    const std::optional<std::vector<std::uint8_t>>& process) {
    // A token of any other length, empty included, is passed over: a 31-byte application token
    // with a 32-byte process token yields the process token.
    constexpr std::size_t tokenSize = 32;
    for (const auto* token : {&application, &process}) {
        if (*token && (*token)->size() == tokenSize) {
            return **token;
        }
    }
    return std::nullopt;
}

bool isDedicatedICloudEndpoint(const std::optional<std::string>& host) {
    if (!host) {
        return false;
    }
    std::string name = text::lowercased(*host);
    if (name.empty()) {
        return false;
    }
    // Removes one trailing dot of a fully qualified name; a lone dot becomes empty and is rejected
    // below.
    if (name.back() == '.') {
        name.pop_back();
    }
    if (!std::all_of(name.begin(), name.end(), isHostCharacter)) {
        return false;
    }
    // Every label must be non-empty: no leading dot, no two dots in a row, no second trailing dot.
    if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos) {
        return false;
    }

    const auto& settings = endpointSettings();
    // Exclusions must match the whole normalised name and are checked before both the pattern and
    // the domains.
    if (std::find(settings.excludedHosts.begin(), settings.excludedHosts.end(), name) !=
        settings.excludedHosts.end()) {
        return false;
    }
    // The length check runs before the search, so the regex never sees more than 253 characters; a
    // longer name can still match a domain below.
    if (settings.storageHostPattern && name.size() <= longestHost &&
        std::regex_search(name, *settings.storageHostPattern)) {
        return true;
    }
    const std::string_view view(name);
    for (const auto domain : settings.domains) {
        if (view == domain) {
            return true;
        }
        // A suffix counts only at a label boundary: with domain example.com, a.example.com matches
        // and aexample.com does not.
        if (view.size() > domain.size() && view.ends_with(domain) &&
            view[view.size() - domain.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

} // namespace halvern

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
