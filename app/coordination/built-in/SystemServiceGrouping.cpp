/*
 * Builds an index once, on first use, from the shared system-service catalogue and the rows of
 * ruleIdentifierTables, and then only reads it. Member lists come from the catalogue's owner pairs
 * and list. Covered lists, component sets and governing rows are picked by each row's first cell.
 * systemServiceMembers and coveredIdentifiers return the asked identifier followed by its stored
 * followers. canonicalRuleIdentifier walks the governing rows in table order.
 */
#include "app/coordination/built-in/SystemServiceGrouping.h"

#include "BuiltInTables.h"
#include "app/coordination/built-in/TableText.h"
#include "shared/ownership/SystemServiceCatalogue.h"
#include "shared/ownership/TextHash.h"

#include <algorithm>

namespace halvern {
namespace {

using builtin::listCell;

// Holds views into the cells of a ruleIdentifierTables row, so nothing is copied. An "@" cell
// fills componentSet and any other cell fills identifiers.
struct GoverningRow {
    std::string_view governing;
    std::vector<std::string_view> identifiers;
    // A component set stands in for the identifiers.
    std::string_view componentSet;
};

struct Tables {
    TextMap<std::vector<std::string>> members;
    TextMap<std::vector<std::string>> covered;
    TextMap<TextSet> components;
    std::vector<GoverningRow> governing;
};

const Tables& tables() {
    // A function-local static is initialised once even if several threads call first, which is
    // what lets these functions run on any thread.
    static const Tables instance = [] {
        Tables built;
        // The members of a group, as the extension files them when it knows no owner: the pairs
        // first (sorted), then the list in its order. A list entry that a pair shadows is filed
        // under the pair's identifier, so it is taken from the pairs only.
        std::vector<std::pair<std::string_view, std::string_view>> pairs;
        for (const auto& [member, group] : systemServiceOwnerPairs()) {
            pairs.emplace_back(member, group);
        }
        // Pairs sort by member, then group, so each group's pair members come out in ascending
        // order whatever order the catalogue keeps.
        std::sort(pairs.begin(), pairs.end());
        for (const auto& [member, group] : pairs) {
            built.members[std::string(group)].emplace_back(member);
        }
        for (const auto& entry : systemServiceOwnerList()) {
            // Skips an entry whose owner lookup answers some other group, because a pair shadows
            // it. It also skips one that names itself, since withFollowers already puts the
            // identifier first.
            if (systemServiceOwner(entry.signingIdentifier) != entry.serviceIdentifier ||
                entry.signingIdentifier == entry.serviceIdentifier) {
                continue;
            }
            auto& list = built.members[std::string(entry.serviceIdentifier)];
            // Stops a member that the pairs already filed from appearing twice.
            if (std::find(list.begin(), list.end(), entry.signingIdentifier) == list.end()) {
                list.emplace_back(entry.signingIdentifier);
            }
        }

        for (const auto& [kind, identifier, identifiers] : builtin::ruleIdentifierTables) {
            if (kind == "covered") {
                auto& list = built.covered[std::string(identifier)];
                for (const auto item : listCell(identifiers)) {
                    list.emplace_back(item);
                }
            } else if (kind == "component") {
                auto& set = built.components[std::string(identifier)];
                for (const auto item : listCell(identifiers)) {
                    set.emplace(item);
                }
            } else if (kind == "governing") {
                GoverningRow row{identifier, {}, {}};
                // A cell such as "@photos" names a component set instead of listing identifiers. A
                // bare "@" leaves both fields empty, and the row then matches nothing.
                if (identifiers.starts_with('@')) {
                    row.componentSet = identifiers.substr(1);
                } else {
                    row.identifiers = listCell(identifiers);
                }
                built.governing.push_back(std::move(row));
            }
        }
        return built;
    }();
    return instance;
}

bool isComponent(std::string_view set, std::string_view identifier) {
    const auto& components = tables().components;
    const auto found = components.find(set);
    return found != components.end() && found->second.contains(identifier);
}

// Puts the identifier first and appends its followers unchanged. An identifier the table lacks
// gives a one-element vector.
std::vector<std::string> withFollowers(std::string_view identifier, const TextMap<std::vector<std::string>>& table) {
    std::vector<std::string> result{std::string(identifier)};
    if (const auto found = table.find(identifier); found != table.end()) {
        result.insert(result.end(), found->second.begin(), found->second.end());
    }
    return result;
}

} // namespace

std::vector<std::string> systemServiceMembers(std::string_view identifier) {
    return withFollowers(identifier, tables().members);
}

std::vector<std::string> coveredIdentifiers(std::string_view ruleIdentifier) {
    return withFollowers(ruleIdentifier, tables().covered);
}

std::string canonicalRuleIdentifier(std::string_view identifier) {
    for (const auto& row : tables().governing) {
        // For example, a row governing "x" with cell "@photos" maps every member of the photos set
        // to "x". An earlier matching row would win instead.
        const bool contains = row.componentSet.empty()
                                  ? std::find(row.identifiers.begin(), row.identifiers.end(), identifier) !=
                                        row.identifiers.end()
                                  : isComponent(row.componentSet, identifier);
        if (contains) {
            return std::string(row.governing);
        }
    }
    return std::string(identifier);
}

bool isPhotosComponent(std::string_view identifier) {
    return isComponent("photos", identifier);
}
bool isDiagnosticsComponent(std::string_view identifier) {
    return isComponent("diagnostics", identifier);
}
bool isAppleMediaComponent(std::string_view identifier) {
    return isComponent("apple-media", identifier);
}
bool isICloudComponent(std::string_view identifier) {
    return isComponent("icloud", identifier);
}
bool isWeatherComponent(std::string_view identifier) {
    return isComponent("weather", identifier);
}

} // namespace halvern
