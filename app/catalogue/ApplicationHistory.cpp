/*
 * Keeps a persistent record per traffic identifier of where its application was last found, how it
 * was signed, its exported icon and when it went missing, and turns these records into what each
 * list row shows. refresh walks the rows and reuses per-identifier presentations between full
 * passes. updateRecords gathers candidate paths from running processes, the row, the
 * observed-owner registry, the workspace and the last known path, and takes the first whose
 * signature check verifies. Checks run on a verification queue and report back on the GUI thread,
 * where a generation counter discards results made stale by invalidate. Records are JSON-encoded
 * into the defaults and written on a separate saving queue.
 */
#include "app/catalogue/ApplicationHistory.h"

#include "app/platform/main-thread/MainThread.h"
#include "shared/ownership/ObservedOwnerRegistry.h"
#include "platform/bundles/FileManager.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Clock.h"

#include <array>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace halvern {
namespace {

namespace fs = std::filesystem;
using Outcome = ApplicationHistoryRecord::SearchOutcome;

// Foundation's distant past, in seconds since 2001.
constexpr double distantPast = -63'114'076'800.0;

// Identifiers with these prefixes are not bundle identifiers, so refresh leaves their rows
// untouched.
constexpr std::array<std::string_view, 3> syntheticPrefixes{
    "com.tovesmark.halvern.system.", "com.tovesmark.halvern.category.", "com.halvern.service."};

bool isSynthetic(const std::string& identifier) {
    for (const auto prefix : syntheticPrefixes) {
        if (identifier.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

// A row of a program known by its path ("path./usr/bin/curl") that no desktop entry presents.
bool isPlainProgram(const MonitoredApplication& row) {
    return row.id.starts_with("path.") && !(row.applicationPath && row.applicationPath->ends_with(".desktop"));
}

ApplicationHistoryRecord newRecord(const std::string& identifier, const std::string& name) {
    ApplicationHistoryRecord record;
    record.identifier = identifier;
    record.name = name;
    return record;
}

} // namespace

ApplicationHistory::ApplicationHistory(std::shared_ptr<defaults::Defaults> defaults, ApplicationCatalog& catalog,
                                       app::Workspace& workspace, const app::ApplicationIcons& icons,
                                       bool observeWorkspace, std::optional<fs::path> iconDirectory, QObject* parent)
    : QObject(parent),
      defaults(std::move(defaults)),
      catalog(catalog),
      workspace(workspace),
      icons_(iconDirectory.value_or(IconCache::defaultFolder()), icons),
      lastRefresh(distantPast),
      lastCatalogScan(distantPast) {
    // Records stored by an earlier run are read back; missing or undecodable data leaves the
    // history empty.
    if (this->defaults) {
        if (const auto data = this->defaults->data(defaultsKey)) {
            if (auto decoded = json::decode<std::map<std::string, ApplicationHistoryRecord>>(
                    std::string_view(reinterpret_cast<const char*>(data->data()), data->size()))) {
                records_ = std::move(*decoded);
            }
        }
    }
    if (observeWorkspace) {
        // Queued, as a turn of the GUI thread of its own after the notification.
        const auto forget = [this] { invalidate(true); };
        connect(&workspace, &app::Workspace::didLaunchApplication, this, forget, Qt::QueuedConnection);
        connect(&workspace, &app::Workspace::didTerminateApplication, this, forget, Qt::QueuedConnection);
        connect(&workspace, &app::Workspace::didMount, this, forget, Qt::QueuedConnection);
        connect(&workspace, &app::Workspace::didUnmount, this, forget, Qt::QueuedConnection);
    }
}

// Blocks until the writes already queued have run, so records saved just before teardown still
// reach the defaults.
ApplicationHistory::~ApplicationHistory() { finishSaving(); }

void ApplicationHistory::applicationDidBecomeActive() { invalidate(false); }

void ApplicationHistory::invalidate(bool forgetSignatures) {
    // The distant past makes the next refresh full and lets the next catalogue fallback rescan at
    // once.
    lastRefresh = distantPast;
    lastCatalogScan = distantPast;
    presentations.clear();
    if (forgetSignatures) {
        // Bumping the generation makes the callbacks of checks already in flight return without
        // storing anything.
        ++identityGeneration;
        identities.clear();
        pendingIdentities.clear();
    }
}

void ApplicationHistory::save() {
    auto text = json::encode(records_);
    if (!text || !defaults) {
        return;
    }
    // The block holds its own copy of the shared defaults pointer and of the bytes, not this.
    savingQueue.async([defaults = defaults, data = defaults::Data(text->begin(), text->end())] {
        defaults->set(data, defaultsKey);
    });
}

void ApplicationHistory::finishSaving() {
    savingQueue.sync([] {});
}

void ApplicationHistory::storeRecord(const ApplicationHistoryRecord& record) {
    // At capacity a new identifier is dropped without notice, while existing identifiers still
    // update; nothing is evicted here.
    if (!records_.contains(record.identifier) && records_.size() >= recordCapacity) {
        return;
    }
    records_.insert_or_assign(record.identifier, record);
}

void ApplicationHistory::markConfirmedAbsent(const std::string& identifier, const std::string& name, double now) {
    auto found = records_.find(identifier);
    // An identifier never seen before gets a fresh record so the confirmation persists; it is
    // saved at once and every cached check is dropped.
    ApplicationHistoryRecord record = found != records_.end() ? found->second : newRecord(identifier, name);
    record.userConfirmedAbsent = true;
    record.missingSince = now;
    records_.insert_or_assign(identifier, std::move(record));
    save();
    invalidate(true);
}

std::optional<std::string> ApplicationHistory::registryPath(const std::string& identifier) const {
    const auto& observations = catalog.observedOwnerRegistry().observations;
    const auto found = observations.find(identifier);
    if (found == observations.end()) {
        return std::nullopt;
    }
    const auto& observation = found->second;
    // Only an unambiguous observation whose owner is a bundle with exactly this identifier counts;
    // one that was also seen without an owner gives nothing.
    if (observation.isAmbiguous || observation.sawUnowned || !observation.owner ||
        observation.owner->bundleIdentifier != identifier || !observation.owner->path.ends_with(".app")) {
        return std::nullopt;
    }
    return observation.owner->path;
}

std::set<std::string> ApplicationHistory::referencedIcons() const {
    std::set<std::string> names;
    for (const auto& [identifier, record] : records_) {
        if (record.iconFile) {
            names.insert(*record.iconFile);
        }
    }
    return names;
}

std::vector<MonitoredApplication> ApplicationHistory::refresh(std::vector<MonitoredApplication> rows, double now) {
    // Full when 15 s have passed or the clock went backwards (now below lastRefresh); the distant
    // past set by invalidate makes the next pass full.
    const bool full = now < lastRefresh || now - lastRefresh >= fullRefreshInterval;
    // Fetched once per call and shared by every row, as is the PathExaminer.
    const auto running = workspace.runningApplications();
    PathExaminer paths;
    bool changed = false;
    for (auto& row : rows) {
        if (isSynthetic(row.id)) {
            continue;
        }
        const auto fromRegistry = registryPath(row.id);
        const bool hasRecord = records_.contains(row.id);
        // Rows not shown as applications are skipped unless the history or the registry already
        // knows them.
        if (row.iconKind != ApplicationIconKind::application && !hasRecord && !fromRegistry) {
            continue;
        }
        // A program known by its path alone has nothing to check until an installed application claims it.
        if (!hasRecord && isPlainProgram(row)) {
            continue;
        }
        const ApplicationHistoryPresentation* presentation = nullptr;
        // Between full passes a cached presentation is reused; a row without one is computed even
        // then.
        if (const auto cached = presentations.find(row.id); !full && cached != presentations.end()) {
            presentation = &cached->second;
        } else {
            const auto before = records_.find(row.id);
            // Copied before updateRecords may change it, so the comparison afterwards detects any
            // edit, and only an edit triggers a save.
            const std::optional<ApplicationHistoryRecord> recordBefore =
                before != records_.end() ? std::optional(before->second) : std::nullopt;
            auto computed = updateRecords(row, fromRegistry, running, paths, now);
            presentation = &presentations.insert_or_assign(row.id, std::move(computed)).first->second;
            const auto after = records_.find(row.id);
            const bool hasAfter = after != records_.end();
            if (hasAfter != recordBefore.has_value() || (hasAfter && after->second != *recordBefore)) {
                changed = true;
            }
        }
        row.name = presentation->name;
        row.applicationPath = presentation->applicationPath;
        row.cachedIconPath = presentation->cachedIconPath;
        row.availability = presentation->availability;
        // Available rows get their own identifier as filter rule unless one was already set.
        if (presentation->availability == ApplicationAvailability::available && !row.filterRuleIdentifier) {
            row.filterRuleIdentifier = row.id;
        }
        // Any row with a record, even one now missing, keeps the application icon kind.
        if (records_.contains(row.id)) {
            row.iconKind = ApplicationIconKind::application;
        }
    }
    // Only full passes move lastRefresh, so partial passes do not postpone the next full one.
    if (full) {
        lastRefresh = now;
    }
    if (changed) {
        save();
    }
    return rows;
}

ApplicationHistoryPresentation ApplicationHistory::updateRecords(const MonitoredApplication& row,
                                                                 const std::optional<std::string>& fromRegistry,
                                                                 const std::vector<app::RunningApplication>& running,
                                                                 PathExaminer& paths, double now) {
    const auto& id = row.id;
    std::optional<ApplicationHistoryRecord> record;
    if (const auto found = records_.find(id); found != records_.end()) {
        record = found->second;
    }
    // The recorded last path is preferred, then the row's path, then the registry's.
    const auto hint = record && record->lastPath ? record->lastPath
                      : row.applicationPath       ? row.applicationPath
                                                  : fromRegistry;
    // A first sight with a bundle or desktop-entry path opens a record marked
    // observedInstallation, so a later disappearance is tracked instead of being reported as
    // unknown.
    if (!record && hint && (hint->ends_with(".app") || hint->ends_with(".desktop"))) {
        record = newRecord(id, row.name);
        record->lastPath = hint;
        record->observedInstallation = true;
    }

    // Candidate paths without duplicates, in priority order: running copies, row path, registry
    // path, workspace lookup, hint.
    std::vector<std::string> candidates;
    const auto add = [&](const std::optional<std::string>& path) {
        if (path && std::find(candidates.begin(), candidates.end(), *path) == candidates.end()) {
            candidates.push_back(*path);
        }
    };
    bool isRunning = false;
    for (const auto& application : running) {
        if (application.bundleIdentifier == id) {
            isRunning = true;
            add(application.bundleURL.string());
        }
    }
    add(row.applicationPath);
    add(fromRegistry);
    if (const auto url = workspace.urlForApplication(id)) {
        add(url->string());
    }
    add(hint);

    std::optional<std::pair<std::string, VerifiedIdentity>> resolved;
    bool unreadable = false;
    bool mismatch = false;
    bool pending = false;
    const auto examine = [&](const std::string& path) {
        auto examined = paths.examine(path);
        // A path that cannot be examined marks the result unreadable, a missing one is skipped,
        // and only an existing one is checked.
        switch (examined.probe) {
        case PathProbe::cannotBeExamined:
            unreadable = true;
            return;
        case PathProbe::missing:
            return;
        case PathProbe::exists:
            break;
        }
        IdentityRequest request{std::move(examined.resolved), id, std::nullopt, std::nullopt};
        // The signer data seen before is passed along with the request.
        if (record) {
            request.requirement = record->requirement;
            request.signingIdentifier = record->signingIdentifier;
        }
        auto outcome = identityOutcome(request);
        switch (outcome.kind) {
        case IdentityOutcome::Kind::verified:
            resolved.emplace(request.url, std::move(*outcome.identity));
            break;
        case IdentityOutcome::Kind::failed:
            mismatch = true;
            break;
        case IdentityOutcome::Kind::pending:
            pending = true;
            break;
        }
    };
    // Stops at the first verified candidate; failed and pending checks move on to the next one.
    for (const auto& path : candidates) {
        if (resolved) {
            break;
        }
        examine(path);
    }
    // Catalogue fallback, only for records once seen installed, with no check pending and every
    // candidate readable; the installed snapshot is read again at most every 120 s.
    if (!resolved && !pending && record && record->observedInstallation && !unreadable) {
        if (now - lastCatalogScan >= catalogScanInterval) {
            installedSnapshot = catalog.installedApplicationsByIdentifier();
            lastCatalogScan = now;
        }
        if (const auto found = installedSnapshot.find(id); found != installedSnapshot.end()) {
            examine(found->second.url.string());
        }
    }

    if (resolved) {
        const auto& [path, identity] = *resolved;
        if (!record) {
            record = newRecord(id, identity.name);
        }
        // The exported icon is reused while version and path stay the same; otherwise it is
        // exported again, with a callback giving the icon files that records still reference.
        const bool keepIcon = record->iconFile && record->version == identity.version && record->lastPath == path;
        if (!keepIcon) {
            if (auto exported = icons_.exportIcon(path, [this] { return referencedIcons(); })) {
                record->iconFile = std::move(exported);
            }
        }
        // A row name other than the bare identifier wins; the signed name replaces only a stored
        // name that is still the identifier.
        if (row.name != id) {
            record->name = row.name;
        } else if (record->name == id) {
            record->name = identity.name;
        }
        record->lastPath = path;
        record->signingIdentifier = identity.signingIdentifier;
        record->requirement = identity.requirement;
        record->version = identity.version;
        record->observedInstallation = true;
        record->userConfirmedAbsent = false;
        record->missingSince.reset();
        record->lastVerifiedAt = now;
        // Verification clears any absence and stamps lastVerifiedAt; storeRecord may drop a new
        // record at capacity, yet the row is still shown as available.
        storeRecord(*record);
        return {record->name, path, record->iconFile ? icons_.iconPath(*record->iconFile) : std::nullopt,
                ApplicationAvailability::available};
    }
    // While a check runs, the row shows the hint path and the checking state.
    if (pending) {
        if (!record) {
            return {row.name, hint, row.cachedIconPath, ApplicationAvailability::checking};
        }
        return {record->name, hint, record->iconFile ? icons_.iconPath(*record->iconFile) : std::nullopt,
                ApplicationAvailability::checking};
    }
    // With no record and nothing verified, the row's own name and path are shown as unknown.
    if (!record) {
        return {row.name, row.applicationPath, std::nullopt, ApplicationAvailability::unknown};
    }
    // Running with no mismatch gives runningWithoutFiles; a mismatch, an unreadable candidate or a
    // last path on an unavailable volume gives unavailable; otherwise absent, which
    // resolveAvailability weighs against the 30 s grace.
    Outcome outcome = Outcome::absent;
    if (isRunning && !mismatch) {
        outcome = Outcome::runningWithoutFiles;
    } else if (mismatch || unreadable || (record->lastPath && liesOnUnavailableVolume(*record->lastPath, workspace))) {
        outcome = Outcome::unavailable;
    }
    const auto availability = record->resolveAvailability(outcome, now, absenceGrace);
    storeRecord(*record);
    return {record->name, std::nullopt, record->iconFile ? icons_.iconPath(*record->iconFile) : std::nullopt,
            availability};
}

ApplicationHistory::IdentityOutcome ApplicationHistory::identityOutcome(const IdentityRequest& request) {
    // A cached result younger than identityLifetime answers at once, an identity meaning verified
    // and none meaning failed; otherwise a check is started and pending is returned.
    if (const auto found = identities.find(request); found != identities.end() &&
                                                      dispatch::uptimeNow() - found->second.verifiedAt < identityLifetime) {
        if (found->second.identity) {
            return {IdentityOutcome::Kind::verified, found->second.identity};
        }
        return {IdentityOutcome::Kind::failed, std::nullopt};
    }
    requestVerification(request);
    return {IdentityOutcome::Kind::pending, std::nullopt};
}

void ApplicationHistory::requestVerification(const IdentityRequest& request) {
    // A request already in flight is not started twice.
    if (!pendingIdentities.insert(request).second) {
        return;
    }
    const int generation = identityGeneration;
    auto finished = app::MainThread::bind(this, [this, request, generation](std::optional<VerifiedIdentity> identity) {
        // Results of checks started before an invalidate(true) are dropped; that call already
        // emptied pendingIdentities.
        if (identityGeneration != generation) {
            return;
        }
        pendingIdentities.erase(request);
        identities.insert_or_assign(request, CachedIdentity{std::move(identity), dispatch::uptimeNow()});
        // A new result makes the next refresh full and lets the next fallback rescan the
        // catalogue, then onChange is called.
        lastRefresh = distantPast;
        lastCatalogScan = distantPast;
        presentations.clear();
        if (onChange) {
            onChange();
        }
    });
    // verifyIdentity runs on the verification queue, and the bound callback brings its result back
    // to the GUI thread.
    verificationQueue.async([request, finished] { finished(verifyIdentity(request)); });
}

} // namespace halvern
