#pragma once

#include "helper/daemon/HistoryJournal.h"
#include "helper/daemon/LiveEvents.h"
#include "helper/daemon/PublishedTrafficRules.h"
#include "helper/daemon/StoredHistory.h"
#include "helper/daemon/TrafficDetailRecords.h"
#include "helper/daemon/TrafficHistoryText.h"
#include "helper/daemon/TrafficLedger.h"
#include "helper/daemon/TrafficLedgerEncoding.h"
#include "helper/daemon/TrafficLedgerStore.h"
#include "helper/daemon/TrafficRecordingBatch.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Logger.h"
#include "shared/records/TrafficAccountingEvent.h"
#include "shared/records/TrafficDetailDocument.h"
#include "shared/records/TrafficDetailQuery.h"
#include "shared/records/TrafficHistoryPolicy.h"
#include "shared/records/TrafficRulePublication.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvern {

struct ObservedOwnerRegistry;
struct TrafficBridgeUsageReply;

// The helper's one object, exported on both of its services: the per-minute ledger, the
// per-connection detail history and the published rules, with the three files that keep them.
//
// Every operation answers exactly once through its reply. Argument checks that refuse a call
// answer at once on the caller's thread; accepted work runs on the ledger queue (ledger, details,
// live events) or the rules queue (rules), which own that state; there are no locks. What reaches
// the disk slowly does not run there: the ledger and details files are written by writer queues
// from what the ledger queue hands them, and the ledger file is loaded on a queue of its own.
class TrafficLedgerDaemon : public std::enable_shared_from_this<TrafficLedgerDaemon> {
public:
    using BooleanReply = std::function<void(bool)>;
    // JSON bytes, or nothing (nil).
    using DataReply = std::function<void(std::optional<std::string>)>;
    // A rules read that names the served revision the reader holds: word that it is the one served now, or
    // the whole document (possibly none), as an unnamed read gets it.
    struct RulesAnswer {
        bool unchanged = false;
        std::optional<std::string> document;
    };
    using RulesReply = std::function<void(RulesAnswer)>;

    static constexpr const char* ledgerFileName = "traffic-ledger-v1.json";
    static constexpr const char* detailsFileName = "traffic-details-v1.json";
    static constexpr const char* rulesFileName = "traffic-access-rules-v1.json";
    static constexpr double persistenceDelay = 2.0;
    // A write that failed is tried again while its changes are pending, at growing intervals up to this.
    static constexpr double longestRetryDelay = 60.0;
    static constexpr double liveEventLifetime = 60.0;
    static constexpr double detailPruneInterval = 60.0;
    // The calls that may wait for the ledger to load; more are answered with nothing at once.
    static constexpr std::size_t maximumWaitingCalls = 1024;
    // The largest files read at start-up: far above what a year of traffic, 20,000 detail records
    // or the largest publication writes, so that only something else in a file's place is refused.
    // A journal is read under twice the bound of its file: it may outgrow its file by a write before the
    // file is written whole again.
    static constexpr std::uint64_t maximumLedgerFileBytes = std::uint64_t{4} << 30;
    static constexpr std::uint64_t maximumDetailsFileBytes = 64 << 20;
    static constexpr std::uint64_t maximumRulesFileBytes = 1 << 20;
    // The largest usage reply, well within a message (32 MiB), so that a usage query is always
    // answered however many identifiers the ledger holds; and the largest owner registry passed on
    // in one.
    static constexpr std::size_t maximumUsageReplyBytes = 16 << 20;
    static constexpr std::size_t maximumRegistryReplyBytes = 8 << 20;
    // The largest detail query document, checked before it is decoded.
    static constexpr std::size_t maximumDetailQueryBytes = 8 * 1024 * 1024;
    // The latest window end of a usage query (2^62 seconds, excluded) and of a detail query.
    static constexpr double usageWindowLimit = 4'611'686'018'427'387'904.0;
    static constexpr double detailWindowLimit = 4'000'000'000.0;
    // What recording may add to the ledger's keys (identifier, source, network and scope), so that a
    // peer sending ever new identifiers cannot grow the helper without end. A batch of the extension
    // holds at most 4,096 events, so one batch never adds more keys than this; a busy machine's year
    // holds a few thousand keys. The bytes are those of the keys' texts. An event whose key would be
    // new past a bound is counted, with its bytes, under the unattributed identifier, without source
    // or network.
    static constexpr std::size_t maximumNewKeysPerBatch = 4'096;
    static constexpr std::size_t maximumNewKeyBytesPerBatch = 4 << 20;
    static constexpr std::size_t maximumKeys = 65'536;
    static constexpr std::size_t maximumKeyBytes = 32 << 20;
    // The ledger's calendar-year cut keeps at least this much of the recent past.
    static constexpr std::int64_t recentPastKept = 31 * 86'400;

    // Loads the detail history and the rules before it returns, and starts loading the ledger,
    // which a year of traffic makes take seconds: meanwhile batches are recorded and every call
    // that does not need the whole ledger is answered; usage and details queries are answered
    // once it is loaded. Without a location the files live in the application-group container;
    // nothing when that container is not available. The store is the file system unless a test
    // gives another.
    static std::shared_ptr<TrafficLedgerDaemon>
    create(std::optional<std::filesystem::path> ledgerURL = std::nullopt,
           std::shared_ptr<TrafficLedgerStore> store = nullptr);

    TrafficLedgerDaemon(const TrafficLedgerDaemon&) = delete;
    TrafficLedgerDaemon& operator=(const TrafficLedgerDaemon&) = delete;
    ~TrafficLedgerDaemon();

    // The ledger service.
    void recordLedgerEvents(std::string batch, BooleanReply reply);
    void usageSince(double since, double until, DataReply reply);
    void networkUsage(std::string networkID, double since, double until, DataReply reply);
    void liveUsageSince(double since, double until, DataReply reply);
    void trafficDetails(std::string query, double since, double until, DataReply reply);
    void resetLedger(BooleanReply reply);
    void readBlockedRules(DataReply reply);
    void readBlockedRulesUnlessRevision(std::string heldRevision, RulesReply reply);
    // Whether the revision a reader names is the one served (its read is answered that nothing changed), when
    // that can be told without waiting for the rules; false otherwise.
    bool servesRevisionNow(const std::string& heldRevision);
    // The rules service.
    void publishBlockedRules(std::string payload, BooleanReply reply);
    void clearDomainHistory(BooleanReply reply);

    const std::filesystem::path& ledgerURL() const { return ledgerFile; }
    std::filesystem::path detailsURL() const { return ledgerFile.parent_path() / detailsFileName; }
    std::filesystem::path rulesURL() const { return ledgerFile.parent_path() / rulesFileName; }

    // Waits until the ledger file is loaded; for tests and measurements.
    void waitUntilLoaded() const;

    // Writes what is not yet in the files at once and waits until it is there; for the end of the
    // process (SIGTERM).
    void writePendingChanges();

    // Waits until the work handed to the daemon so far is done, the writes of its files included;
    // for tests and measurements.
    void settle() const;

    // A copy of the state, taken on the two queues after the work handed to them so far (see
    // settle()); for tests and measurements.
    struct Snapshot {
        std::vector<TrafficLedgerEntry> entries;
        // Without their connections, which no reader of live events looks at.
        std::vector<TrafficAccountingEvent> liveEvents;
        std::vector<TrafficDetailRecord> detailRecords;
        TrafficDetailDocument detailDocument;
        bool persistScheduled = false;
        std::int64_t retainedYearStart = 0;
        std::optional<std::string> publishedRuleData;
        TrafficHistoryPolicy publishedHistoryPolicy;
        bool hasPendingHistoryPolicy = false;
    };
    Snapshot snapshot() const;

private:
    TrafficLedgerDaemon(std::filesystem::path ledgerURL, std::shared_ptr<TrafficLedgerStore> store);

    // Creation.
    void loadDetailDocument();
    void loadPublishedRules();
    void applyHistoryPolicy(const TrafficHistoryPolicy& policy);
    // Reads a file of the container; a file that exists but cannot be read is reported.
    TrafficLedgerStore::Whole readStoredFile(const std::filesystem::path& file,
                                             std::uint64_t maximumBytes) const;
    // A stored file that cannot be used is moved aside and reported, so that the next write does
    // not replace it unseen.
    void setAsideUnreadable(const std::filesystem::path& file) const;
    // Reports what could not be used of a file's journal, and moves a damaged one aside.
    void noteReplayedJournal(const std::filesystem::path& file, const journal::Replayed& replayed) const;

    // The ledger file loads on its own queue into a ledger of its own, which then takes in what was
    // recorded meanwhile and becomes the daemon's.
    struct LoadedLedger {
        TrafficLedger ledger;
        bool unusable = false;
        // Why it could not be read, when it could not.
        std::string problem;
        // The file on disk, as its journal left it.
        StoredHistory stored;
        journal::Replayed journal;
    };
    void startLoadingLedger();
    void adoptLoadedLedger(LoadedLedger& loaded);
    // Runs work that needs the whole ledger now, or once it is loaded; refuses it when too many
    // calls wait already.
    void whenLedgerLoaded(std::function<void()> work, const std::function<void()>& refuse);

    // Ledger state, on `queue`.
    // The detail records become these; the detail document keeps no list of its own meanwhile.
    void rebuildDetailRecords(std::vector<TrafficDetailRecord> records);
    void enforceYearRetention(double now);
    void schedulePersist();
    static void persistScheduledChanges(const std::weak_ptr<TrafficLedgerDaemon>& daemon);
    // Writes both files from the state now.
    void persist();

    // The files are written off the ledger queue, each by its own writer queue, one write of a file
    // at a time. A write appends what changed since the last one to the file's journal, or writes the
    // file whole with a new journal (see StoredHistory): the ledger from a snapshot of the ledger, the
    // details from their text, taken with that snapshot and written only once the ledger file holds it.
    // A write asked for while one of the same file runs follows it.
    // A write of the details file as persistence took it: the whole file, or a line of changes.
    struct DetailsWrite {
        std::string text;
        // The first line of the new journal, when the file is written whole.
        std::optional<std::string> opening;
        // The resets made when it was taken: after another, the files it would write are gone.
        std::uint64_t resets = 0;
        // The changes of the file started when it was taken.
        std::uint64_t changesStarted = 0;
    };
    // What a write of one of the files did.
    struct Written {
        files::FileResult result = files::FileResult::success();
        std::uint64_t bytes = 0;
        // Of a whole write: the new journal's, once the file was written.
        std::optional<files::FileResult> journal;
        std::uint64_t journalBytes = 0;

        bool succeeded() const { return result && (!journal || journal->succeeded()); }
        std::string problem() const {
            return !result   ? result.errorDescription()
                   : journal ? journal->errorDescription()
                             : std::string();
        }
    };
    void writeLedgerFile();
    // What the details file takes of the changes now; nothing when there is nothing to write (or it cannot be
    // encoded, which is logged).
    std::optional<DetailsWrite> takeDetailsWrite();
    void writeDetailsFile(DetailsWrite details);
    void finishLedgerWrite(const Written& written, bool whole, std::uint64_t resets,
                           std::optional<DetailsWrite> details);
    // Writes a file whole with the content, then the first line of its new journal.
    Written writeWholeWithJournal(const std::filesystem::path& file,
                                  const TrafficLedgerStore::Content& content, std::string_view opening) const;
    // A change of the detail document that holds only once it is in the file (the clearing of
    // server names, a new history policy): the file is written whole with the change made to a copy
    // of the detail history, and only once it is there is the change made to the history itself, as
    // it then is (with what was recorded meanwhile). No other write of the details file comes
    // between.
    struct DetailsChange {
        std::function<void(TrafficDetailDocument&)> change;
        // Whether the change is made; on the ledger queue.
        std::function<void(bool)> done;
    };
    void changeDetailsFile(DetailsChange change);
    void startDetailsChange();
    void finishDetailsWrite(const Written& written, bool whole, std::uint64_t resets, bool ofChange);
    // The head of the details file as it stands, named for a new journal.
    TrafficDetailEncodingMetadata detailsHead(const TrafficDetailDocument& document, std::string name) const;
    // Removes the ledger's minutes before `minute`, which the ledger file then holds for nothing.
    void cutLedgerBefore(std::int64_t minute);
    void noteWriteFailure(int& failures, const std::string& description);
    void noteWriteSuccess(int& failures);
    void storeAggregateBatch(const std::string& text, const BooleanReply& reply);
    void recordEvent(std::size_t index);
    // Counts the bytes of the batch's event under its ledger key, or as unattributed when the key
    // is past a bound; answers the key's metadata.
    TrafficLedger::MetadataIndex countInLedger(std::size_t index, std::int64_t minute,
                                               const TrafficByteTotals& totals);
    // Whether the event's key may be recorded: the ledger holds it, or a new key is within bounds.
    bool admitsKey(std::string_view bundleIdentifier, const std::optional<TrafficSourceEvidence>& source,
                   const std::optional<std::string>& networkID, std::optional<TrafficNetworkScope> networkScope);
    void pruneDetailsIfNeeded(double now);
    void dropExpiredLiveEvents(double now);
    void serveUsageQuery(double since, double until, const std::optional<std::string>& networkID,
                         const DataReply& reply);
    void serveLiveUsageQuery(double since, double until, const DataReply& reply);
    std::optional<std::string> encodedUsageReply(TrafficBridgeUsageReply reply);
    void serveDetailsQuery(const TrafficDetailQuery& query, double since, double until,
                           const DataReply& reply);
    void performLedgerReset(const BooleanReply& reply);
    void performDomainHistoryClear(const BooleanReply& reply);
    // Replaces one of the daemon's files with the text.
    files::FileResult writeWhole(const std::filesystem::path& file, std::string_view text) const;
    // The text as the content of a file; the text must outlive it.
    static TrafficLedgerStore::Content wholeText(std::string_view text);

    // Rule state, on `rulesQueue`.
    void publishRules(const std::optional<TrafficHistoryPolicy>& policy, std::vector<std::string> identifiers,
                      const BooleanReply& reply);
    void applyPendingHistoryPolicy(const TrafficHistoryPolicy& policy, const BooleanReply& reply);
    void confirmAppliedHistoryPolicy(const TrafficHistoryPolicy& policy);
    RulesAnswer rulesAnswer(const std::string& heldRevision);
    bool isServedRevision(const std::string& heldRevision) const;
    std::optional<std::string> publishedRulesReply();
    std::optional<std::string> encodeRulesReply(std::optional<PublishedTrafficRules> stored,
                                                std::string servedRevision) const;

    static std::optional<ObservedOwnerRegistry> readObservedOwnerRegistry();

    const dispatch::Queue queue{"com.tovesmark.halvern.traffic-bridge-ledger"};
    const dispatch::Queue rulesQueue{"com.tovesmark.halvern.traffic-bridge-rules"};
    const dispatch::Queue ledgerWriter{"com.tovesmark.halvern.traffic-bridge-ledger-writer"};
    const dispatch::Queue detailsWriter{"com.tovesmark.halvern.traffic-bridge-details-writer"};
    const std::filesystem::path ledgerFile;
    const std::shared_ptr<TrafficLedgerStore> store;
    const Logger log;

    // On rulesQueue.
    std::optional<std::string> publishedRuleData;
    TrafficHistoryPolicy publishedHistoryPolicy;
    bool hasPendingHistoryPolicy = false;
    // The answer to a rules read while a publication stands: the extension asks several times a second, and
    // it changes only with the next publication. Made once in each run of the helper for each publication,
    // under a served revision of its own, so that a reader that holds a revision served before either is
    // never told that nothing changed.
    std::optional<std::string> servedRulesReply;
    std::string servedRulesRevision;

    // On queue.
    TrafficLedger entries;
    // Until the ledger file is loaded, `entries` holds what was recorded since the start.
    bool ledgerLoaded = false;
    // A reset came while the ledger file loaded: what it loads is void.
    bool loadedLedgerVoided = false;
    std::vector<std::function<void()>> waitingForLedger;
    std::promise<void> ledgerLoadedPromise;
    LiveEvents liveEvents;
    TrafficRecordingBatch batch;
    // A write of both files is due (changes, or a failed write, are pending).
    bool persistScheduled = false;
    bool ledgerWriteInFlight = false;
    bool ledgerWriteWanted = false;
    // A write of the details file (or a change) is with its writer.
    bool detailsWriteInFlight = false;
    // The changes of the details file started so far: a write taken before one would undo it.
    std::uint64_t detailsChangesStarted = 0;
    // A persistence write wants the details file written after the next ledger write.
    bool detailsFollowLedger = false;
    // Waiting for their turn at the details file; the first is being written while one is in flight.
    std::deque<DetailsChange> detailsChanges;
    // The two files on disk.
    StoredHistory storedLedger;
    StoredHistory storedDetails;
    // The ledger's rows changed since the ledger file was last written (a row may come more than once).
    std::vector<TrafficHistoryText::Row> changedRows;
    // Failed writes in a row, for the retries' intervals.
    int failedLedgerWrites = 0;
    int failedDetailsWrites = 0;
    std::int64_t retainedYearStart;
    long diagnosticEventCount = 0;
    long diagnosticUsageCount = 0;
    long diagnosticOversizedReplies = 0;
    long diagnosticUnadmittedBatches = 0;
    // The new keys the batch being recorded has added, and their bytes; the events it counted as
    // unattributed because their keys were past a bound.
    std::size_t batchNewKeys = 0;
    std::size_t batchNewKeyBytes = 0;
    std::size_t batchUnadmittedEvents = 0;
    TrafficDetailDocument detailDocument;
    TrafficDetailRecords detailRecords{entries};
    double lastDetailPrune = 0;

    const dispatch::Queue ledgerLoader{"com.tovesmark.halvern.traffic-bridge-ledger-loader"};
    const std::shared_future<void> ledgerLoadedSignal{ledgerLoadedPromise.get_future().share()};
    // Set when the daemon goes (in tests): a load under way stops reading.
    const std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);

    // Raised by a reset on the ledger queue, read by the ledger writer: a ledger write begun before
    // it gives up, since the reset removes the file after it anyway.
    std::atomic<std::uint64_t> ledgerResets{0};
};

} // namespace halvern
