// The coordinator's access decisions and their publication to the helper.
#include "app/coordination/coordinator/FirewallCoordinator.h"

#include "app/catalogue/ApplicationCatalog.h"
#include "app/coordination/coordinator/CoordinatorNeighbours.h"
#include "app/localization/L10n.h"
#include "app/platform/settings/Settings.h"

#include <QPointer>

#include <algorithm>
#include <set>

namespace halvern {

namespace {

// How many bytes a JSON string literal of this text takes: the default encoder escapes the quote, the
// backslash and control characters and writes everything else as it is.
std::size_t jsonStringBytes(const std::string& text) {
    std::size_t bytes = 2;
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
            bytes += 2;
        } else if (c < 0x20) {
            bytes += 6;
        } else {
            bytes += 1;
        }
    }
    return bytes;
}

// A text shorter than the prefix is rejected before any comparison, and an empty prefix matches
// every text.
bool startsWith(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::string_view(text).substr(0, prefix.size()) == prefix;
}

} // namespace

// Returns an empty list while traffic control is off. Otherwise, for each denied row with a filter
// identity, it collects the identifiers the row's rule covers, the members of its service group
// and, when a callback is given, the programs filed under it. The std::set removes duplicates
// across rows and sorts the result, so the same rows always give the same list.
std::vector<std::string> FirewallCoordinator::blockedRuleIdentifiers(bool trafficControlOn,
                                                                     const MonitoredApplications& rows,
                                                                     const FiledMembers& filedMembers) {
    if (!trafficControlOn) {
        return {};
    }
    std::set<std::string> identifiers;
    for (const auto& row : rows) {
        if (row.isAllowed) {
            continue;
        }
        // The identifier the extension files the row's traffic under, so that the switch does what it shows.
        const auto identifier = filterIdentity(row);
        // A row without a filter identity contributes nothing, so switching it off cannot block
        // anything.
        if (!identifier) {
            continue;
        }
        for (auto& covered : coveredRuleIdentifiers(*identifier)) {
            identifiers.insert(std::move(covered));
        }
        for (auto& member : serviceGroupMembers(*identifier)) {
            identifiers.insert(std::move(member));
        }
        // The callback may be empty. The pre-checks in setAccess, addApplications and
        // applyAutomationProfile call without it, so their size estimates leave filed programs
        // out.
        if (filedMembers) {
            for (auto& member : filedMembers(*identifier)) {
                identifiers.insert(std::move(member));
            }
        }
    }
    // A row can claim a marker of the rule set (an application bundle may carry any identifier): published,
    // it would block everything. Markers are never an application's identity.
    std::erase_if(identifiers, [](const std::string& identifier) { return rules::isReservedRuleIdentifier(identifier); });
    return {identifiers.begin(), identifiers.end()};
}

// When control is off or new applications are allowed, the list is simply the blocked identifiers.
// Otherwise the rows' decisions are flipped, so allowed rows are collected as if they were
// blocked. The list then becomes the deny-unknown marker followed by each of those identifiers
// with the allow prefix. Example: A allowed, B denied, new applications denied gives denyUnknown,
// then allowPrefix plus each identifier of A.
std::vector<std::string> FirewallCoordinator::publishedRuleIdentifiers(bool trafficControlOn,
                                                                       const MonitoredApplications& rows,
                                                                       bool newApplicationsAllowed,
                                                                       const FiledMembers& filedMembers) {
    if (!trafficControlOn || newApplicationsAllowed) {
        return blockedRuleIdentifiers(trafficControlOn, rows, filedMembers);
    }
    MonitoredApplications inverted = rows;
    for (auto& row : inverted) {
        row.isAllowed = !row.isAllowed;
    }
    // Passing true here matches trafficControlOn, since the early return above has already handled
    // control being off.
    const auto allowed = blockedRuleIdentifiers(true, inverted, filedMembers);
    std::vector<std::string> list;
    // One extra slot for the deny-unknown marker placed first.
    list.reserve(allowed.size() + 1);
    list.emplace_back(rules::denyUnknown);
    for (const auto& identifier : allowed) {
        list.push_back(std::string(rules::allowPrefix) + identifier);
    }
    return list;
}

// Rejects a list with more than maximumPublishedIdentifiers entries, any empty or overlong
// identifier, or a JSON array encoding longer than maximumPublishedListBytes. Example: ["ab","c"]
// counts 2 brackets + 1 comma + 4 + 3 = 10 bytes.
bool FirewallCoordinator::isPublishableIdentifierList(const std::vector<std::string>& identifiers) {
    if (identifiers.size() > maximumPublishedIdentifiers) {
        return false;
    }
    // "[" and "]", the commas, then each string.
    std::size_t bytes = 2 + (identifiers.empty() ? 0 : identifiers.size() - 1);
    for (const auto& identifier : identifiers) {
        if (identifier.empty() || identifier.size() > maximumIdentifierBytes) {
            return false;
        }
        bytes += jsonStringBytes(identifier);
    }
    return bytes <= maximumPublishedListBytes;
}

bool FirewallCoordinator::newApplicationsAllowed() const {
    // An unset key counts as allowing new applications.
    return settings_.boolean(newApplicationsAllowedKey).value_or(true);
}

std::vector<std::string> FirewallCoordinator::blockedIdentifiers() const {
    // An automation pause while filtering is on replaces every per-row decision with the single
    // all-traffic marker.
    if (filterEnabled_ && automationPausesAllTraffic_) {
        return {std::string(rules::allTrafficPause)};
    }
    // The catalogue's filed programs are added for each denied row, so the list actually sent can
    // be longer than the estimates made without the callback.
    return publishedRuleIdentifiers(filterEnabled_, applications_, newApplicationsAllowed(),
                                    [this](const std::string& row) { return filedMembers(*environment.catalog, row); });
}

MonitoredApplications FirewallCoordinator::offeredApplications() const {
    MonitoredApplications offered;
    const bool newAllowed = newApplicationsAllowed();
    for (const auto& row : applications_) {
        // A row counts as seen in traffic if it has bytes or an entry in the per-application
        // traffic map. isOffered weighs that together with the row's stored rule and the default
        // for new applications.
        if (isOffered(row, row.bytes > 0 || trafficByApplication_.contains(row.id), storedRule(row.id), newAllowed)) {
            offered.push_back(row);
        }
    }
    return offered;
}

void FirewallCoordinator::publishRules() {
    auto list = blockedIdentifiers();
    // A list the filter cannot take is not sent. The error is shown, and the record of the last
    // publication stays as it was.
    if (!isPublishableIdentifierList(list)) {
        setRulePublicationError(L10n::text("Правила не применены: превышен объём системного фильтра"));
        return;
    }
    // An unchanged list is not sent again. handleRulePublication clears
    // hasPublishedBlockedIdentifiers_ on refusal, so after a refusal the same list is sent once
    // more.
    if (hasPublishedBlockedIdentifiers_ && list == lastPublishedBlockedIdentifiers_) {
        return;
    }
    hasPublishedBlockedIdentifiers_ = true;
    lastPublishedBlockedIdentifiers_ = list;
    // A new revision for each publication lets handleRulePublication ignore late answers to
    // earlier lists.
    rulePublicationRevision_ = Uuid::random();
    const Uuid revision = rulePublicationRevision_;
    // Without a bridge operation, the list is still recorded as published, but no answer arrives
    // to report success or failure.
    if (!environment.bridge.publishBlockedIdentifiers) {
        return;
    }
    environment.bridge.publishBlockedIdentifiers(
        std::move(list),
        [guard = QPointer<FirewallCoordinator>(this), revision](bool accepted) {
            if (guard) {
                guard->handleRulePublication(revision, accepted);
            }
        },
        publicationRetries);
}

void FirewallCoordinator::handleRulePublication(const Uuid& revision, bool accepted) {
    // Answers to a list that a newer publication has replaced are dropped.
    if (revision != rulePublicationRevision_) {
        return;
    }
    if (accepted) {
        setRulePublicationError(std::nullopt);
        Q_EMIT rulePublicationFinished(true);
        return;
    }
    // A helper that refuses this app closes its connections without a word, as a helper that is gone would:
    // the app's own look at itself tells the two apart, and why.
    setRulePublicationError(
        filterEnforcement_.refusal
            ? filterEnforcement_.refusal->warning()
            : L10n::text(
                  "Правила не применены: служба учёта трафика недоступна. Проверьте помощника Halvern."));
    // Forgetting the last publication makes the next publishRules send even an identical list. The
    // automation's record of what was last applied is cleared along with it.
    hasPublishedBlockedIdentifiers_ = false;
    automation().setLastApplied(std::nullopt);
    Q_EMIT rulePublicationFinished(false);
}

void FirewallCoordinator::publishRulesAndConfigureFilter() {
    publishRules();
    // While filter configuration is held off, only the rules are published. setTrafficControl
    // lifts the hold when control is switched on again.
    if (!filterConfigurationHeldOff) {
        applyFilterConfiguration(*networkFilterService_, filterEnabled_);
    }
}

void FirewallCoordinator::publishAfterChange() {
    // Before network-control setup has started, only the rule list is published and the filter
    // service is not touched.
    if (isNetworkControlSetupStarted_) {
        publishRulesAndConfigureFilter();
    } else {
        publishRules();
    }
}

// Ignores an unknown row or one already in the requested state. The change is first tried on a
// copy: if the resulting list would not fit the filter, nothing changes and an error is shown.
// Only after that check are the rows replaced, the rule stored, folded identifiers updated,
// automation informed and the rules published.
void FirewallCoordinator::setAccess(std::string identifier, bool allowed) {
    const auto row = std::find_if(applications_.begin(), applications_.end(),
                                  [&](const auto& candidate) { return candidate.id == identifier; });
    if (row == applications_.end() || row->isAllowed == allowed) {
        return;
    }
    MonitoredApplications changed = applications_;
    // The iterator's offset into applications_ is the same index in the copy.
    changed[static_cast<std::size_t>(row - applications_.begin())].isAllowed = allowed;
    if (!isPublishableIdentifierList(publishedRuleIdentifiers(filterEnabled_, changed, newApplicationsAllowed()))) {
        setRulePublicationError(L10n::text("Системный фильтр не может принять ещё одно правило"));
        return;
    }
    setApplications(std::move(changed));
    storeRule(identifier, allowed);
    // The observed identifiers folded into this row take the same decision, so that the next usage
    // reply does not fold an older one back in.
    const std::string prefix = rulePrefix;
    for (const auto& [key, value] : defaults::Dictionary(settings_.dictionaryRepresentation())) {
        if (!startsWith(key, prefix) || !value.boolean()) {
            continue;
        }
        const std::string observed = key.substr(prefix.size());
        // Example: a stored rule key for a helper identifier that displayIdentifierMapping maps to
        // this row takes the new value too. The row's own key, stored just above, is skipped.
        if (observed != identifier && displayIdentifierMapping(observed) == identifier) {
            storeRule(observed, allowed);
        }
    }
    automation().recordAccessChange(identifier, allowed);
    publishAfterChange();
}

// Rows that mayBeRow rejects, and identifiers already present, are ignored. A new row takes its
// stored rule if there is one, else the default for new applications.
void FirewallCoordinator::addApplications(const DiscoveredApplication& application) {
    if (!mayBeRow(application.id) || std::any_of(applications_.begin(), applications_.end(),
                                                 [&](const auto& row) { return row.id == application.id; })) {
        return;
    }
    MonitoredApplication row;
    row.id = application.id;
    row.filterRuleIdentifier = application.id;
    row.name = application.name;
    row.symbol = "app.fill";
    row.tint = "accentColor";
    row.bytes = 0;
    row.isAllowed = storedRule(application.id).value_or(newApplicationsAllowed());
    row.applicationPath = application.url.string();
    row.iconKind = ApplicationIconKind::application;
    row.addedByUser = true;
    MonitoredApplications changed = applications_;
    changed.push_back(std::move(row));
    // A row that the filter could not take is not added at all, rather than added without effect.
    if (!isPublishableIdentifierList(publishedRuleIdentifiers(filterEnabled_, changed, newApplicationsAllowed()))) {
        setRulePublicationError(L10n::text("Приложение не добавлено: системный фильтр не может принять ещё одно правило"));
        return;
    }
    // Once the row fits, it is saved, the list of applications to add is refreshed so it stops
    // offering this one, and the rules are published.
    setApplications(std::move(changed));
    saveAddedApplications();
    refreshAvailableApplications();
    publishAfterChange();
}

std::optional<DiscoveredApplication> FirewallCoordinator::applicationForProgram(const std::filesystem::path& file) const {
    return environment.catalog->applicationForProgram(file);
}

// Emits availableApplicationsChanged only when the catalogue's offer differs from the one held.
void FirewallCoordinator::refreshAvailableApplications() {
    std::set<std::string> identifiers;
    for (const auto& row : applications_) {
        identifiers.insert(row.id);
    }
    auto available = environment.catalog->applicationsToAdd(identifiers);
    if (available != availableApplications_) {
        availableApplications_ = std::move(available);
        Q_EMIT availableApplicationsChanged();
    }
}

// Stores every current row that is not in the baseline. It then keeps earlier stored rows that are
// absent from both the current rows and the baseline. The saved set prevents an identifier from
// being stored twice.
void FirewallCoordinator::saveAddedApplications() {
    std::set<std::string> baseline;
    for (const auto& row : baselineApplications_) {
        baseline.insert(row.id);
    }
    MonitoredApplications added;
    std::set<std::string> saved;
    for (const auto& row : applications_) {
        if (!baseline.contains(row.id)) {
            added.push_back(row);
            saved.insert(row.id);
        }
    }
    // Applications stored earlier whose rows a usage reply has since folded into another row stay
    // stored: they come back as rows when the mapping changes.
    for (auto& row : addedApplicationRows(settings_)) {
        if (!saved.contains(row.id) && !baseline.contains(row.id)) {
            saved.insert(row.id);
            added.push_back(std::move(row));
        }
    }
    storeAddedRows(settings_, added);
}

void FirewallCoordinator::setTrafficControl(bool on) {
    // Any manual switch pauses automation first, even when nothing else then changes.
    automation().pauseForManualControl();
    if (on && filterConfigurationHeldOff) {
        // The user turns control on again: the filter with it.
        filterConfigurationHeldOff = false;
        if (filterEnabled_ && !isStartingTrafficControl_) {
            publishAfterChange();
            return;
        }
    }
    // When a start is in progress, the call always continues below: switching on starts it again,
    // and switching off cancels it.
    if (filterEnabled_ == on && !isStartingTrafficControl_) {
        return;
    }
    // Switching on either begins a session directly or first starts network-control setup.
    // filterEnabled_ is not set on this path.
    if (on) {
        if (isNetworkControlSetupStarted_) {
            beginTrafficSession();
        } else {
            startNetworkControlSetup();
        }
        return;
    }
    // A session start still waiting for the helper no longer turns control on when it is answered.
    ++sessionStartGeneration;
    if (isStartingTrafficControl_) {
        setIsStartingTrafficControl(false);
    }
    // The active session is cleared both in memory and in storage.
    activeTrafficSession_.reset();
    saveActiveTrafficSession(std::nullopt);
    // Leaves This Session for Today, whose change refreshes; otherwise the figures refresh now.
    setFilterEnabled(false);
    refreshTraffic();
}

// Returns false, changing nothing, before network setup has started or while control is starting.
// With a profile, each row takes the profile's rule or, failing that, the profile's default for
// new applications. If that list would not fit the filter, nothing changes. Otherwise every stored
// rule key is removed and replaced by the profile's rules, so rules from before the profile do not
// survive.
bool FirewallCoordinator::applyAutomationProfile(const std::optional<AutomationProfile>& profile, bool enable) {
    if (!isNetworkControlSetupStarted_ || isStartingTrafficControl_) {
        return false;
    }
    if (profile) {
        const bool allowedByDefault = profile->allowsNewApplications.value_or(true);
        auto candidates = applications_;
        for (auto& row : candidates) {
            const auto rule = profile->rules.find(row.id);
            row.isAllowed = rule != profile->rules.end() ? rule->second : allowedByDefault;
        }
        if (!isPublishableIdentifierList(publishedRuleIdentifiers(enable, candidates, allowedByDefault))) {
            setRulePublicationError(L10n::text("Слишком много правил для системного фильтра; профиль не применён"));
            return false;
        }
        const std::string prefix = rulePrefix;
        for (const auto& [key, value] : defaults::Dictionary(settings_.dictionaryRepresentation())) {
            if (startsWith(key, prefix)) {
                settings_.remove(key);
            }
        }
        settings_.set(newApplicationsAllowedKey, allowedByDefault);
        for (const auto& [identifier, allowed] : profile->rules) {
            // Only identifiers that mayBeRow accepts are stored as rules.
            if (mayBeRow(identifier)) {
                storeRule(identifier, allowed);
            }
        }
        setApplications(std::move(candidates));
    }
    if (filterEnabled_ != enable) {
        setFilterEnabled(enable);
    }
    // Forces the list to be sent even if it equals the last one published.
    hasPublishedBlockedIdentifiers_ = false;
    publishAfterChange();
    return true;
}

// Turns control off first, then restores the baseline rows and deletes their rule keys and the
// stored added applications. Rule keys of identifiers outside the baseline stay stored.
void FirewallCoordinator::resetRules() {
    setTrafficControl(false);
    setApplications(baselineApplications_);
    for (const auto& row : baselineApplications_) {
        settings_.remove(rulePrefix + row.id);
    }
    settings_.remove(addedApplicationsKey);
    refreshAvailableApplications();
}

// Every stored rule key is set to true, including keys of identifiers that are not current rows.
// Each current row is then stored and shown as allowed.
void FirewallCoordinator::allowAllApplications() {
    const std::string prefix = rulePrefix;
    for (const auto& [key, value] : defaults::Dictionary(settings_.dictionaryRepresentation())) {
        if (startsWith(key, prefix)) {
            settings_.set(key, true);
        }
    }
    MonitoredApplications rows = applications_;
    for (auto& row : rows) {
        storeRule(row.id, true);
        row.isAllowed = true;
    }
    setApplications(std::move(rows));
}

} // namespace halvern
