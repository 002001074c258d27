// The coordinator's usage refresh, periods and traffic sessions.
#include "app/coordination/coordinator/FirewallCoordinator.h"

#include "app/catalogue/ApplicationCatalog.h"
#include "app/catalogue/ApplicationDisplayName.h"
#include "app/coordination/bridge-client/TrafficBridgeReplies.h"
#include "app/coordination/coordinator/CoordinatorNeighbours.h"
#include "app/localization/L10n.h"
#include "app/platform/settings/Settings.h"
#include "platform/dispatch/Clock.h"
#include "shared/bridge/TrafficBridgeUsageReply.h"
#include "foundation/Saturating.h"
#include "shared/ownership/ObservedOwnerRegistry.h"
#include "shared/ownership/SystemServiceCatalogue.h"

#include <QPointer>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_set>

namespace halvern {

namespace {

// Daemons that the extension files under a group or parent by themselves: their stored rules are not
// folded into the row that shows them.
constexpr std::array<std::string_view, 7> unfoldedDaemons{
    "com.apple.wifivelocityd",         "com.apple.rapportd",   "com.apple.icloud.searchpartyd",
    "com.apple.icloud.searchpartyuseragent", "com.apple.remoted", "com.apple.transparencyd",
    "com.apple.rtcreportingd"};

// Clamps negative counts to zero, so a baseline larger than the current total adds nothing instead
// of lowering a row.
std::int64_t positivePart(std::int64_t value) {
    return std::max<std::int64_t>(value, 0);
}

// Whole bytes per second, truncated toward zero: 1500 bytes over 2 seconds gives 750, and 5 over 2
// gives 2. A result of 2^63 or more, or NaN, becomes the largest count instead of reaching an
// out-of-range cast.
std::int64_t perSecond(std::int64_t bytes, double seconds) {
    const double rate = std::trunc(static_cast<double>(bytes) / seconds);
    // 2^63 is the first double above the largest count.
    if (!(rate < 9.223372036854775808e18)) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(rate);
}

} // namespace

// The session view counts from the session start and subtracts the activation-minute baseline, but
// only while the filter is on and a session runs. Otherwise the session view falls back to today,
// and every period starts at startDate with an empty baseline.
FirewallCoordinator::TrafficUsageRequest FirewallCoordinator::makeTrafficUsageRequest() const {
    if (period_ == TrafficPeriod::session && filterEnabled_ && activeTrafficSession_) {
        return {activeTrafficSession_->startedAt, activeTrafficSession_->activationMinuteBaseline};
    }
    const TrafficPeriod shown = period_ == TrafficPeriod::session ? TrafficPeriod::today : period_;
    return {startDate(shown, dispatch::wallNow()), {}};
}

// Only one usage request runs at a time, and a refresh asked for meanwhile is dropped.
// handleTrafficUsage requests again when the generation captured here no longer matches, so a
// period change or reset during the request is not lost.
void FirewallCoordinator::refreshTraffic() {
    if (trafficRefreshInProgress) {
        return;
    }
    trafficRefreshInProgress = true;
    auto request = makeTrafficUsageRequest();
    const std::int64_t generation = trafficPresentationGeneration_;
    if (!environment.bridge.requestTrafficUsage) {
        return;
    }
    const double since = request.start;
    // The QPointer guard makes a reply that arrives after the coordinator is destroyed do nothing.
    // The request is moved into the callback so its baseline reaches applyTrafficUsage unchanged.
    environment.bridge.requestTrafficUsage(
        since, dispatch::wallNow(),
        [guard = QPointer<FirewallCoordinator>(this), generation,
         request = std::move(request)](std::optional<TrafficTotalsByIdentifier> totals) {
            if (guard) {
                guard->handleTrafficUsage(std::move(totals), generation, request);
            }
        });
}

void FirewallCoordinator::handleTrafficUsage(std::optional<TrafficTotalsByIdentifier> totals, std::int64_t generation,
                                             const TrafficUsageRequest& request) {
    // The flag is cleared first so that the refresh below is not dropped as already running.
    trafficRefreshInProgress = false;
    // A reply for an older period or a reset history is discarded, and the current one is
    // requested instead.
    if (generation != trafficPresentationGeneration_) {
        refreshTraffic();
        return;
    }
    // On failure the rows stay as they are. While presentation updates are suspended, the error
    // waits in deferredTrafficError until they resume.
    if (!totals) {
        auto text = L10n::text("Не удалось обновить трафик. Повторяем…");
        if (isTrafficPresentationUpdatesSuspended_) {
            deferredTrafficError = std::move(text);
        } else {
            setTrafficUsageError(std::move(text));
        }
        return;
    }
    if (!isTrafficPresentationUpdatesSuspended_) {
        setTrafficUsageError(std::nullopt);
        applyTrafficUsage(*totals, request.activationBaseline);
        return;
    }
    // While suspended, the newest good reply replaces any deferred one and cancels a deferred
    // error. Its generation is kept so that resuming can tell whether it is still current.
    deferredTrafficError.reset();
    deferredTrafficRefresh = DeferredTrafficRefresh{std::move(*totals), request.activationBaseline, generation};
}

// Maps an identifier that traffic was filed under to the row that shows it. It tries, in order:
// unattributed system traffic, reserved or unknown group identifiers, a governing rule, a system
// service owner, a filed program row, then the cached owner. It stores nothing; displayIdentifier
// adds rule folding on top of it.
std::string FirewallCoordinator::displayIdentifierMapping(const std::string& observed) const {
    if (observed == rules::systemUnattributed) {
        return std::string(rules::systemServices);
    }
    // Traffic filed under a marker of the rule set, or under a group the app's tables never gave out, is
    // nobody's identity: it is counted with the traffic whose source could not be identified, and never
    // becomes a row whose switch would publish the marker.
    if (rules::isReservedRuleIdentifier(observed) || (rules::isSyntheticGroupIdentifier(observed) && !isKnownGroup(observed))) {
        return std::string(rules::systemUnidentified);
    }
    // A governing rule identifier that differs from the observed one wins before any owner is
    // looked up.
    if (auto governing = governingRuleIdentifier(observed); governing != observed) {
        return governing;
    }
    if (const auto owner = systemServiceOwner(observed)) {
        return std::string(*owner);
    }
    // A program known by its path: the system service, installed application or group it belongs to.
    if (auto filed = filedProgramRow(*environment.catalog, observed)) {
        return std::move(*filed);
    }
    // An identifier seen under several owners, or also without one, stays its own row rather than
    // joining a cached owner.
    const auto& observations = environment.catalog->observedOwnerRegistry().observations;
    if (const auto found = observations.find(observed);
        found != observations.end() && (found->second.isAmbiguous || found->second.sawUnowned)) {
        return observed;
    }
    if (const auto owner = environment.catalog->cachedOwner(observed)) {
        return owner->id;
    }
    return observed;
}

// Carries an observed identifier's stored allow rule over to its display row, combined with AND,
// so a block on either side blocks the row. For example, observed allowed and display blocked
// stores false, and a display row with no rule takes the observed value. It returns and stores
// nothing when the two identifiers are equal, the identifier is listed as unfolded or is a system
// service owner pair, or it has no stored rule.
std::optional<bool> FirewallCoordinator::foldObservedRule(const std::string& observed, const std::string& display) {
    if (observed == display || observed == rules::systemUnattributed ||
        std::find(unfoldedDaemons.begin(), unfoldedDaemons.end(), observed) != unfoldedDaemons.end() ||
        systemServiceOwnerPairs().contains(observed)) {
        return std::nullopt;
    }
    const auto observedRule = storedRule(observed);
    if (!observedRule) {
        return std::nullopt;
    }
    bool value = *observedRule;
    if (const auto displayRule = storedRule(display)) {
        value = value && *displayRule;
    }
    storeRule(display, value);
    return value;
}

// Unlike the mapping, this can change stored rules and the row list. When a folded rule differs
// from the row's switch, the switch is updated and the change is announced.
std::string FirewallCoordinator::displayIdentifier(const std::string& observed) {
    std::string display = displayIdentifierMapping(observed);
    if (const auto folded = foldObservedRule(observed, display)) {
        const auto row = std::find_if(applications_.begin(), applications_.end(),
                                      [&](const auto& candidate) { return candidate.id == display; });
        if (row != applications_.end() && row->isAllowed != *folded) {
            row->isAllowed = *folded;
            Q_EMIT applicationsChanged();
        }
    }
    return display;
}

// Adds each observed identifier's bytes to its display row, or to the row that shows that filter
// identity. The baseline is subtracted per identifier and clamped: with 500 inbound now and 200 at
// activation the row gains 300, while 100 against 200 adds 0. Sums saturate instead of
// overflowing. Because it calls displayIdentifier, it may fold rules as it goes.
FirewallCoordinator::GroupedTotals FirewallCoordinator::regroupedTotals(
    const TrafficTotalsByIdentifier& totals, const TrafficTotalsByIdentifier& baseline,
    const std::unordered_map<std::string, std::string>& rowsByFilterIdentity) {
    GroupedTotals grouped;
    for (const auto& [observed, bytes] : totals) {
        std::string display = displayIdentifier(observed);
        if (const auto row = rowsByFilterIdentity.find(display); row != rowsByFilterIdentity.end()) {
            display = row->second;
        }
        TrafficByteTotals before;
        if (const auto found = baseline.find(observed); found != baseline.end()) {
            before = found->second;
        }
        auto& entry = grouped.totals[display];
        entry.inbound = saturatingAdd(entry.inbound, positivePart(saturatingSubtract(bytes.inbound, before.inbound)));
        entry.outbound =
            saturatingAdd(entry.outbound, positivePart(saturatingSubtract(bytes.outbound, before.outbound)));
    }
    // The period totals are the sum of the per-row totals, so traffic clamped away above is left
    // out of them too.
    for (const auto& [display, bytes] : grouped.totals) {
        grouped.inbound = saturatingAdd(grouped.inbound, positivePart(bytes.inbound));
        grouped.outbound = saturatingAdd(grouped.outbound, positivePart(bytes.outbound));
    }
    return grouped;
}

void FirewallCoordinator::applyTrafficUsage(const TrafficTotalsByIdentifier& totals,
                                            const TrafficTotalsByIdentifier& baseline) {
    // The filter-identity map is taken once from the rows as they stand before the rebuild, and
    // both the grouping and the row filter below use it.
    const auto rowsByFilterIdentity = rowsShowingTheirFilterIdentity();
    GroupedTotals grouped = regroupedTotals(totals, baseline, rowsByFilterIdentity);

    // The rows are rebuilt from a copy of the current ones, which are replaced at the end (and announced
    // only if they changed).
    MonitoredApplications current = applications_;
    MonitoredApplications rows;
    rows.reserve(current.size());
    std::unordered_set<std::string> present;
    present.reserve(current.size() * 2);
    for (auto& row : current) {
        const auto identity = filterIdentity(row);
        const bool showsItsFilterIdentity = identity && rowsByFilterIdentity.contains(*identity);
        // A row that now maps to another row is dropped, since its traffic and rule went to that
        // row. A row that shows its filter identity's traffic is kept.
        if (displayIdentifierMapping(row.id) != row.id && !showsItsFilterIdentity) {
            continue;
        }
        MonitoredApplication shown;
        shown.id = std::move(row.id);
        shown.isAllowed = row.isAllowed;
        shown.addedByUser = row.addedByUser;
        shown.filterRuleIdentifier = std::move(row.filterRuleIdentifier);
        // A system service takes its name, symbol, tint and icon kind from servicePresentation,
        // and its icon path from there when one is given, otherwise from the row.
        if (auto presentation = servicePresentation(shown.id)) {
            shown.name = std::move(presentation->name);
            shown.symbol = std::move(presentation->symbol);
            shown.tint = std::move(presentation->tint);
            shown.iconKind = ApplicationIconKind::systemService;
            shown.applicationPath =
                presentation->iconPath ? std::move(presentation->iconPath) : std::move(row.applicationPath);
        } else {
            shown.name = std::move(row.name);
            shown.symbol = std::move(row.symbol);
            shown.tint = std::move(row.tint);
            shown.iconKind = row.iconKind;
            shown.applicationPath = std::move(row.applicationPath);
        }
        // A row with no grouped traffic keeps the bytes value that a new MonitoredApplication
        // starts with.
        if (const auto found = grouped.totals.find(shown.id); found != grouped.totals.end()) {
            shown.bytes = saturatingAdd(found->second.inbound, found->second.outbound);
        }
        // An application row whose application was not found is still known by the identifier the
        // extension files its traffic under, once traffic came under the row's own identifier.
        if (!shown.filterRuleIdentifier && shown.iconKind == ApplicationIconKind::application &&
            totals.contains(shown.id)) {
            shown.filterRuleIdentifier = shown.id;
        }
        present.insert(shown.id);
        rows.push_back(std::move(shown));
    }
    // A display identifier with at least one byte and no row yet gets a new observed row, so
    // traffic from programs not seen before appears.
    for (const auto& [identifier, bytes] : grouped.totals) {
        const std::int64_t sum = saturatingAdd(bytes.inbound, bytes.outbound);
        if (sum >= 1 && !present.contains(identifier)) {
            rows.push_back(observedRow(*environment.catalog, identifier, sum, settings_));
            present.insert(identifier);
        }
    }
    // Publishes the per-row totals, the rebuilt rows and the period totals, then ends loading and
    // publishes the rules, which folding above may have stored.
    setTrafficByApplication(std::move(grouped.totals));
    setApplications(refreshedByHistory(std::move(rows)));
    setTrafficTotals({grouped.inbound, grouped.outbound});
    setIsTrafficUsageLoading(false);
    publishRules();
}

// Compares the period already held in period_ with the one before it. A change makes earlier
// results stale and requests usage; an unchanged period does nothing.
void FirewallCoordinator::selectPeriod(TrafficPeriod previous) {
    if (period_ != previous) {
        invalidateTrafficPresentation();
        refreshTraffic();
    }
}

// Bumping the generation makes any reply already requested stale, and deferred results are dropped
// for the same reason. Loading shows until a current reply is applied.
void FirewallCoordinator::invalidateTrafficPresentation() {
    ++trafficPresentationGeneration_;
    deferredTrafficRefresh.reset();
    deferredTrafficError.reset();
    setIsTrafficUsageLoading(true);
}

// Resuming replays what was held back, in this order: the row metadata refresh, the deferred
// error, then the deferred usage reply.
void FirewallCoordinator::setTrafficPresentationUpdatesSuspended(bool suspended) {
    if (suspended == isTrafficPresentationUpdatesSuspended_) {
        return;
    }
    isTrafficPresentationUpdatesSuspended_ = suspended;
    if (suspended) {
        return;
    }
    if (deferredApplicationMetadataRefresh) {
        deferredApplicationMetadataRefresh = false;
        setApplications(refreshedByHistory(applications_));
    }
    bool showedError = false;
    if (deferredTrafficError) {
        setTrafficUsageError(std::exchange(deferredTrafficError, std::nullopt));
        showedError = true;
    }
    // The reply is moved out and cleared before use. A reply from an older generation is not
    // applied, and a fresh request is made instead. An error shown just above is not cleared by
    // the reply.
    if (deferredTrafficRefresh) {
        const DeferredTrafficRefresh deferred = std::move(*deferredTrafficRefresh);
        deferredTrafficRefresh.reset();
        if (deferred.generation == trafficPresentationGeneration_) {
            if (!showedError) {
                setTrafficUsageError(std::nullopt);
            }
            applyTrafficUsage(deferred.totalsByIdentifier, deferred.activationBaseline);
        } else {
            refreshTraffic();
        }
    }
}

// Asks the ledger for totals over a zero-length span at this moment, and these become the
// activation-minute baseline. Only one start runs at a time. The sessionStartGeneration captured
// here lets a later change of that counter discard the reply.
void FirewallCoordinator::beginTrafficSession() {
    if (isStartingTrafficControl_) {
        return;
    }
    setIsStartingTrafficControl(true);
    const double start = dispatch::wallNow();
    const std::uint64_t generation = sessionStartGeneration;
    if (!environment.bridge.requestTrafficUsage) {
        return;
    }
    environment.bridge.requestTrafficUsage(
        start, start,
        [guard = QPointer<FirewallCoordinator>(this), start, generation](std::optional<TrafficTotalsByIdentifier> totals) {
            if (guard && guard->sessionStartGeneration == generation) {
                guard->handleTrafficSessionStart(std::move(totals), start);
            }
        });
}

// Without totals the session does not start and an error shows. On success the anchor is kept in
// memory and in settings before the filter is enabled and the session period chosen.
void FirewallCoordinator::handleTrafficSessionStart(std::optional<TrafficTotalsByIdentifier> totals, double start) {
    setIsStartingTrafficControl(false);
    if (!totals) {
        setTrafficUsageError(
            L10n::text("Не удалось начать сессию: служба учёта не ответила. Попробуйте ещё раз."));
        return;
    }
    activeTrafficSession_ = TrafficSessionAnchor{start, std::move(*totals)};
    saveActiveTrafficSession(activeTrafficSession_);
    // Every application is allowed at the start only when new applications are allowed and no
    // automation profile is active.
    if (newApplicationsAllowed() && !automation().configuration().activeProfileID) {
        allowAllApplications();
    }
    setFilterEnabled(true);
    setPeriod(TrafficPeriod::session);
}

// Nothing removes the stored session. An anchor whose start is not finite encodes to nothing and
// is not written, so any earlier stored value stays.
void FirewallCoordinator::saveActiveTrafficSession(const std::optional<TrafficSessionAnchor>& anchor) {
    if (!anchor) {
        settings_.remove(activeTrafficSessionKey);
        return;
    }
    if (const auto encoded = anchor->encoded()) {
        settings_.set(activeTrafficSessionKey, defaults::Data(encoded->begin(), encoded->end()));
    }
}

// The completion gets the ledger's result even if the coordinator is already gone. Without a reset
// handler it gets false at once.
void FirewallCoordinator::resetTrafficHistory(std::function<void(bool reset)> completion) {
    if (!environment.bridge.resetTrafficLedger) {
        if (completion) {
            completion(false);
        }
        return;
    }
    environment.bridge.resetTrafficLedger([guard = QPointer<FirewallCoordinator>(this),
                                           completion = std::move(completion)](bool succeeded) {
        if (completion) {
            completion(succeeded);
        }
        if (!guard) {
            return;
        }
        if (!succeeded) {
            // The ledger still holds its bytes: the session keeps counting from its own start.
            guard->setTrafficUsageError(L10n::text("Не удалось сбросить статистику трафика: служба учёта не ответила."));
            return;
        }
        // After a reset, a running session restarts now with an empty baseline, since the ledger
        // no longer holds the earlier bytes.
        if (guard->filterEnabled_ && guard->activeTrafficSession_) {
            guard->activeTrafficSession_ = TrafficSessionAnchor{dispatch::wallNow(), {}};
            guard->saveActiveTrafficSession(guard->activeTrafficSession_);
        }
        guard->invalidateTrafficPresentation();
        guard->refreshTraffic();
    });
}

// The title depends only on whether the session period is chosen, not on whether a session is
// running.
std::string FirewallCoordinator::trafficHeaderTitle() const {
    return period_ == TrafficPeriod::session ? L10n::text("Текущая сессия Halvern") : L10n::text("Локальный учёт Halvern");
}

bool FirewallCoordinator::isTrafficSessionActive() const {
    return filterEnabled_ && activeTrafficSession_.has_value();
}

// Maps each filter identity to the identifier of the row that shows it. When two rows share one
// identity, emplace keeps the first in row order.
std::unordered_map<std::string, std::string> FirewallCoordinator::rowsShowingTheirFilterIdentity() const {
    // A row whose traffic the extension files under another identifier (Notes under its service
    // group) shows that identifier's traffic, unless a row of its own shows it.
    std::unordered_set<std::string> rowIdentifiers;
    for (const auto& row : applications_) {
        rowIdentifiers.insert(row.id);
    }
    std::unordered_map<std::string, std::string> rows;
    for (const auto& row : applications_) {
        if (const auto identity = filterIdentity(row);
            identity && *identity != row.id && !rowIdentifiers.contains(*identity)) {
            rows.emplace(*identity, row.id);
        }
    }
    return rows;
}

// Gathers every source identifier that could belong to the row. These are the bridge's latest
// sources, the baseline identifiers, the service group members of the row and of the identities it
// shows, and unattributed system traffic. A candidate is kept only if it maps to the application
// the way regroupedTotals maps it, but without folding rules.
FirewallCoordinator::TrafficDetailScope FirewallCoordinator::trafficDetailScope(const std::string& application) const {
    auto request = makeTrafficUsageRequest();
    std::set<std::string> candidates;
    if (environment.bridge.latestTrafficSourceIdentifiers) {
        for (auto& identifier : environment.bridge.latestTrafficSourceIdentifiers()) {
            candidates.insert(std::move(identifier));
        }
    }
    for (const auto& [identifier, bytes] : request.activationBaseline) {
        candidates.insert(identifier);
    }
    const auto rowsByFilterIdentity = rowsShowingTheirFilterIdentity();
    std::vector<std::string> shownIdentifiers{application};
    for (const auto& [identity, row] : rowsByFilterIdentity) {
        if (row == application) {
            shownIdentifiers.push_back(identity);
        }
    }
    for (const auto& shown : shownIdentifiers) {
        for (auto& member : serviceGroupMembers(shown)) {
            candidates.insert(std::move(member));
        }
        candidates.insert(shown);
    }
    candidates.insert(std::string(rules::systemUnattributed));

    TrafficDetailScope scope;
    for (const auto& candidate : candidates) {
        std::string shown = displayIdentifierMapping(candidate);
        if (const auto row = rowsByFilterIdentity.find(shown); row != rowsByFilterIdentity.end()) {
            shown = row->second;
        }
        if (shown == application) {
            scope.identifiers.push_back(candidate);
        }
    }
    // The first minute is excluded exactly when a session baseline applies.
    scope.excludesInitialMinute = !request.activationBaseline.empty();
    scope.activationBaseline = std::move(request.activationBaseline);
    scope.since = request.start;
    return scope;
}

// Turns one interval's per-identifier bytes into per-row rates and cuts the list to the limit.
// Rates are sorted by combined rate, highest first, and equal rates keep identifier order from the
// map. An interval that is not positive, including NaN, gives no rows. There is no baseline and no
// filter-identity redirect here. For example, 3000 bytes in and 1000 out over 2 seconds gives 1500
// and 500 per second.
std::vector<LiveProcessRate> FirewallCoordinator::liveProcessSummaries(const TrafficTotalsByIdentifier& totals,
                                                                       std::optional<std::size_t> limit,
                                                                       double seconds) const {
    if (!(seconds > 0)) {
        return {};
    }
    std::map<std::string, TrafficByteTotals> merged;
    for (const auto& [identifier, bytes] : totals) {
        // An identifier with no positive bytes is skipped before mapping, so it never makes an
        // entry.
        if (saturatingAdd(positivePart(bytes.inbound), positivePart(bytes.outbound)) < 1) {
            continue;
        }
        auto& entry = merged[displayIdentifierMapping(identifier)];
        entry.inbound = saturatingAdd(entry.inbound, positivePart(bytes.inbound));
        entry.outbound = saturatingAdd(entry.outbound, positivePart(bytes.outbound));
    }
    std::vector<LiveProcessRate> rates;
    rates.reserve(merged.size());
    for (const auto& [identifier, bytes] : merged) {
        auto rate = liveProcessRate(identifier, bytes.inbound, bytes.outbound, seconds);
        if (rate.totalBytes >= 1) {
            rates.push_back(std::move(rate));
        }
    }
    std::stable_sort(rates.begin(), rates.end(), [](const auto& a, const auto& b) {
        return saturatingAdd(a.inboundPerSecond, a.outboundPerSecond) >
               saturatingAdd(b.inboundPerSecond, b.outboundPerSecond);
    });
    if (limit && rates.size() > *limit) {
        rates.resize(*limit);
    }
    return rates;
}

std::vector<LiveProcessRate> FirewallCoordinator::liveProcessSummaries(const TrafficBridgeUsageReply& reply,
                                                                       std::optional<std::size_t> limit,
                                                                       double seconds) const {
    return liveProcessSummaries(reply.totalsByIdentifier, limit, seconds);
}

// totalBytes is the saturating sum of both directions, and the rates are whole bytes per second
// from perSecond.
LiveProcessRate FirewallCoordinator::liveProcessRate(const std::string& display, std::int64_t inbound,
                                                     std::int64_t outbound, double seconds) const {
    LiveProcessRate rate;
    rate.id = display;
    // Named as the panel names it, also before a usage reply has made its row.
    auto row = presentedRow(display);
    rate.name = std::move(row.name);
    rate.applicationPath = std::move(row.applicationPath);
    rate.symbol = std::move(row.symbol);
    rate.totalBytes = saturatingAdd(inbound, outbound);
    rate.inboundPerSecond = perSecond(inbound, seconds);
    rate.outboundPerSecond = perSecond(outbound, seconds);
    return rate;
}

// An identifier with no row gets an observed row built with zero bytes, so names and symbols match
// what the panel would show for it.
MonitoredApplication FirewallCoordinator::presentedRow(const std::string& identifier) const {
    const auto row = std::find_if(applications_.begin(), applications_.end(),
                                  [&](const auto& candidate) { return candidate.id == identifier; });
    if (row != applications_.end()) {
        return *row;
    }
    return observedRow(*environment.catalog, identifier, 0, settings_);
}

// A source filed under the identifier itself, or under a system service it owns, has its signing
// identifier replaced by that program's display name. Each name is looked up once per call, and
// other sources pass through unchanged. Sources are then grouped by bundle identifier and
// summarised against the current baseline.
std::string FirewallCoordinator::trafficSourceRows(const std::string& identifier,
                                                  const std::vector<TrafficSourceUsage>& sources) const {
    const auto language = L10n::currentLanguage();
    std::map<std::string, std::string> names;
    std::map<std::string, std::vector<TrafficSourceUsage>> byIdentifier;
    for (auto source : sources) {
        // Only the sources the row's lines show are named; the others are passed on as they are.
        const auto owner = systemServiceOwner(source.bundleIdentifier);
        const bool shown = source.bundleIdentifier == identifier || (owner && *owner == identifier);
        if (shown && source.source && source.source->signingIdentifier) {
            auto& signing = *source.source->signingIdentifier;
            auto [name, isNew] = names.try_emplace(signing);
            if (isNew) {
                const auto row = presentedRow(signing);
                name->second = ApplicationDisplayName::displayName(row.name, row.applicationPath, language);
            }
            signing = name->second;
        }
        byIdentifier[source.bundleIdentifier].push_back(std::move(source));
    }
    return sourceSummary(identifier, byIdentifier, makeTrafficUsageRequest().activationBaseline);
}

} // namespace halvern
