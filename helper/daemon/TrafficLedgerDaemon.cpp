/*
 * Sets up the helper's traffic daemon: it picks the file locations, clears temporary files left by
 * interrupted writes, loads the detail history with its journal, reads the published rules to
 * learn the history policy, applies that policy and starts loading the ledger. Detail and ledger
 * state is touched only inside blocks on `queue`, and rule state only inside blocks on
 * `rulesQueue`. Loading the details also sets `storedDetails`, which tells the next write whether
 * it may append to the journal or must write the file whole. `snapshot` copies the state of both
 * queues once `settle` has returned.
 */
#include "helper/daemon/TrafficLedgerDaemon.h"

#include "helper/daemon/CalendarYear.h"
#include "helper/daemon/HistoryJournal.h"
#include "helper/daemon/PublishedTrafficRules.h"
#include "helper/daemon/TrafficHistoryText.h"
#include "shared/bridge/TrafficBridgeContract.h"
#include "platform/dispatch/Clock.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/Container.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace halvern {
namespace {

// Truncates toward zero before scaling back, so 125.9 s gives 120 and -90 s gives -60.
std::int64_t minuteOf(double seconds) {
    return static_cast<std::int64_t>(seconds / 60) * 60;
}

} // namespace

// `retainedYearStart` starts at the lowest int64, so the first `enforceYearRetention` call does
// not stop at its equality check for any ordinary clock value.
TrafficLedgerDaemon::TrafficLedgerDaemon(std::filesystem::path ledgerURL,
                                         std::shared_ptr<TrafficLedgerStore> store)
    : ledgerFile(std::move(ledgerURL)), store(std::move(store)),
      log(std::string(trafficbridge::logSubsystem), std::string(trafficbridge::logCategory)),
      retainedYearStart(std::numeric_limits<std::int64_t>::min()) {}

// Answers null only when no location is given and the application-group container is unavailable.
std::shared_ptr<TrafficLedgerDaemon>
TrafficLedgerDaemon::create(std::optional<std::filesystem::path> ledgerURL,
                            std::shared_ptr<TrafficLedgerStore> store) {
    if (!ledgerURL) {
        const auto container = files::applicationGroupContainer();
        if (!container.isAvailable()) {
            return nullptr;
        }
        ledgerURL = container.location / ledgerFileName;
    }
    if (!store) {
        store = std::make_shared<TrafficLedgerStore>();
    }
    std::shared_ptr<TrafficLedgerDaemon> daemon(
        new TrafficLedgerDaemon(std::move(*ledgerURL), std::move(store)));
    // What writes cut short by the end of the last run left behind.
    for (const auto& file : {daemon->ledgerURL(), daemon->detailsURL(), daemon->rulesURL(),
                             journal::of(daemon->ledgerURL()), journal::of(daemon->detailsURL())}) {
        // Temporary files are removed before any file is read, so leftovers of a cut-short write
        // are never taken for data.
        files::removeTemporaryFiles(file);
    }
    // The details load first and synchronously, because `loadPublishedRules` falls back to the
    // detail document's policy.
    daemon->queue.sync([&] { daemon->loadDetailDocument(); });
    daemon->loadPublishedRules();
    // `applyHistoryPolicy` returns at once when the published policy equals the document's, so a
    // matching policy causes no write.
    daemon->queue.sync([&] { daemon->applyHistoryPolicy(daemon->publishedHistoryPolicy); });
    // Only the ledger load is left running when `create` returns; queries needing the whole ledger
    // wait for it.
    daemon->startLoadingLedger();
    return daemon;
}

TrafficLedgerStore::Whole TrafficLedgerDaemon::readStoredFile(const std::filesystem::path& file,
                                                              std::uint64_t maximumBytes) const {
    auto read = store->readWhole(file, maximumBytes);
    // A missing file is expected and not logged; only a file that exists but could not be read is.
    if (!read.text && !read.missing) {
        log.error("Traffic helper could not read {}: {}", file.string(), read.problem);
    }
    return read;
}

void TrafficLedgerDaemon::setAsideUnreadable(const std::filesystem::path& file) const {
    std::filesystem::path aside;
    const auto moved = files::moveAside(file, &aside);
    if (moved) {
        log.error("Traffic helper could not use {}; moved it aside as {}", file.string(),
                  aside.filename().string());
    } else {
        log.error("Traffic helper could not use {}, nor move it aside: {}", file.string(),
                  moved.errorDescription());
    }
}

void TrafficLedgerDaemon::loadDetailDocument() {
    const auto file = detailsURL();
    std::optional<std::string> name;
    if (const auto read = readStoredFile(file, maximumDetailsFileBytes); read.text) {
        auto document = json::decode<TrafficDetailDocument>(*read.text);
        // A document that fails to decode, or whose policy is invalid, is moved aside instead of
        // being kept.
        if (document && document->policy.isValid()) {
            detailDocument = std::move(*document);
            // The journal name comes from a second decode of the same text as metadata; it is set
            // only when the document itself was usable, so no journal is replayed otherwise.
            name = json::decode<TrafficDetailEncodingMetadata>(*read.text)
                       .value_or(TrafficDetailEncodingMetadata{})
                       .journal;
            storedDetails.fileBytes = read.text->size();
        } else {
            setAsideUnreadable(file);
        }
    } else if (!read.missing) {
        setAsideUnreadable(file);
    }
    // Runs even when nothing was read, so `detailRecords` always holds exactly what the document
    // held.
    rebuildDetailRecords(std::move(detailDocument.records));
    if (name) {
        const auto replayed =
            journal::replay(*store, file, 2 * maximumDetailsFileBytes, *name, [&](std::string_view changes) {
                return TrafficHistoryText::applyDetailChanges(changes, detailRecords);
            });
        noteReplayedJournal(file, replayed);
        storedDetails.journalBytes = replayed.length;
        // A journal that cannot take appends forces the next details write to be whole.
        storedDetails.wholeWriteDue = !replayed.appendable;
        // What the files hold is written.
        detailRecords.forgetChanges();
    }
    const double now = dispatch::wallNow();
    bool named = false;
    detailRecords.forEach([&](const TrafficDetailRecords::Key& key, const TrafficDetailRecords::Counts&) {
        // Any record with a nonzero hostname counts as named.
        named = named || key.hostname != 0;
    });
    // Named records under a policy that keeps no names are stripped now and the whole file is
    // rewritten, so the names leave the disk as well.
    if (!detailDocument.policy.recordsDomains && named) {
        // Names that the history's policy does not keep go at once, and from the file as soon as it is
        // written.
        detailDocument.records = detailRecords.records();
        detailDocument.apply(detailDocument.policy, now);
        rebuildDetailRecords(std::move(detailDocument.records));
        storedDetails.wholeWriteDue = true;
    } else {
        // As applying the document's own policy does: the records it no longer keeps go, as changes of the
        // file, and a history that keeps no names was cleared now.
        if (!detailDocument.policy.recordsDomains) {
            detailDocument.domainClearedAt = now;
        }
        // Otherwise only the count and age limits apply, and the records dropped become changes of
        // the file.
        detailRecords.prune(TrafficDetailDocument::maximumRecordCount, now,
                            detailDocument.policy.retentionDays);
    }
    // Runs after the details load because `detailRecords` is built on `entries`.
    enforceYearRetention(now);
}

void TrafficLedgerDaemon::noteReplayedJournal(const std::filesystem::path& file,
                                              const journal::Replayed& replayed) const {
    const auto journalFile = journal::of(file);
    // A read problem moves the journal aside; a cut-short last write is only logged, and that last
    // change is not applied.
    if (!replayed.problem.empty()) {
        log.error("Traffic helper could not read all of {}: {}", journalFile.string(), replayed.problem);
        setAsideUnreadable(journalFile);
    } else if (replayed.cutShort) {
        log.log("Traffic helper left out the last change in {}, whose write was cut short",
                journalFile.string());
    }
}

void TrafficLedgerDaemon::loadPublishedRules() {
    // Before the listeners are resumed, so no block of the rules queue can run meanwhile.
    const auto documentPolicy = queue.sync([&] { return detailDocument.policy; });
    publishedRuleData = readStoredFile(rulesURL(), maximumRulesFileBytes).text;
    // Without a rules file the history keeps the detail document's own policy.
    if (!publishedRuleData) {
        publishedHistoryPolicy = documentPolicy;
        return;
    }
    const auto rules = json::decode<PublishedTrafficRules>(*publishedRuleData);
    if (!rules) {
        log.error("Traffic helper could not decode its published rules in {}", rulesURL().string());
        publishedHistoryPolicy = documentPolicy;
        return;
    }
    // A stored policy that is not valid was never adopted: the detail history keeps its own, so
    // that a damaged rules file cannot cut the history short.
    publishedHistoryPolicy = rules->historyPolicy.isValid() ? rules->historyPolicy : documentPolicy;
}

// Changing the policy means copying the records back into the document, applying the policy there,
// rebuilding, and scheduling a whole rewrite.
void TrafficLedgerDaemon::applyHistoryPolicy(const TrafficHistoryPolicy& policy) {
    if (policy == detailDocument.policy) {
        return;
    }
    detailDocument.records = detailRecords.records();
    detailDocument.apply(policy, dispatch::wallNow());
    rebuildDetailRecords(std::move(detailDocument.records));
    storedDetails.wholeWriteDue = true;
    schedulePersist();
}

void TrafficLedgerDaemon::rebuildDetailRecords(std::vector<TrafficDetailRecord> records) {
    detailRecords.clear();
    for (const auto& record : records) {
        detailRecords.add(record);
    }
    // Loaded records are what the files already hold, so they must not show up as pending changes.
    detailRecords.forgetChanges();
    // Per the class's rule, the document holds no list of its own while `detailRecords` does.
    detailDocument.records.clear();
}

// Example: on 15 February the cut is 1 January, the earlier of the two; on 10 January, now minus
// 31 days falls on 10 December of the year before and wins.
void TrafficLedgerDaemon::enforceYearRetention(double now) {
    // Besides the current year, the last 31 days stay, so that windows reaching back across
    // New Year (the last hour, this week, a quota cycle) keep their traffic.
    const auto cut = std::min(minuteOf(calendarYearStart(now)), minuteOf(now) - recentPastKept);
    // An unchanged cut skips `cutLedgerBefore`, so repeated calls within a minute cost nothing.
    if (cut == retainedYearStart) {
        return;
    }
    retainedYearStart = cut;
    cutLedgerBefore(cut);
}

TrafficLedgerDaemon::Snapshot TrafficLedgerDaemon::snapshot() const {
    // Settling first means the copy reflects all work handed in so far, writes included.
    settle();
    Snapshot snapshot;
    // The two queues are read one after the other, so the ledger half and the rules half are not
    // taken at a single instant.
    queue.sync([&] {
        snapshot.entries = entries.entries();
        liveEvents.forEach([&](const LiveEvents::Event& live) {
            // A live event stores only an index into the ledger's metadata, which supplies its
            // identifier and source.
            const auto& metadata = entries.metadata(live.metadata).metadata;
            snapshot.liveEvents.push_back(TrafficAccountingEvent{live.timestamp, metadata.bundleIdentifier,
                                                                 live.inbound, live.outbound, metadata.source,
                                                                 std::nullopt, std::nullopt});
        });
        snapshot.detailRecords = detailRecords.records();
        snapshot.detailDocument = detailDocument;
        snapshot.persistScheduled = persistScheduled;
        snapshot.retainedYearStart = retainedYearStart;
    });
    rulesQueue.sync([&] {
        snapshot.publishedRuleData = publishedRuleData;
        snapshot.publishedHistoryPolicy = publishedHistoryPolicy;
        snapshot.hasPendingHistoryPolicy = hasPendingHistoryPolicy;
    });
    return snapshot;
}

} // namespace halvern
