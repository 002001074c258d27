/*
 * Loads the ledger file on a loader queue while the daemon keeps recording. It opens the file
 * under a byte limit, parses it, replays its journal, and passes the result to adoptLoadedLedger
 * on the daemon's queue. That step merges in whatever was recorded in the meantime, renumbers what
 * refers to it, and releases the calls and the write held by whenLedgerLoaded and writeLedgerFile.
 * The shared gone flag lets the destructor stop a load that is still running.
 */
#include "helper/daemon/TrafficLedgerDaemon.h"
#include "helper/daemon/TrafficHistoryText.h"
#include "helper/daemon/TrafficLedgerFileLoading.h"

namespace halvern {

// The loader holds its own copy of this flag, so it can still see it after the daemon is gone.
TrafficLedgerDaemon::~TrafficLedgerDaemon() {
    *gone = true;
}

void TrafficLedgerDaemon::startLoadingLedger() {
    // A weak reference lets the daemon be destroyed while the load is running; the result is then
    // dropped.
    ledgerLoader.async([daemon = weak_from_this(), store = store, file = ledgerFile, gone = gone] {
        auto loaded = std::make_shared<LoadedLedger>();
        auto opened = store->open(file, maximumLedgerFileBytes);
        std::optional<std::string> name;
        if (opened.input) {
            if (loadLedgerFile(*opened.input, loaded->ledger, *gone, &name)) {
                loaded->stored.fileBytes = opened.input->size();
            } else {
                loaded->unusable = true;
                loaded->problem = opened.input->problem();
            }
        } else if (!opened.missing) {
            loaded->unusable = true;
            loaded->problem = opened.problem;
        }
        opened.input.reset();
        // The journal is replayed only when the file gave its name, and it may be twice the file
        // limit.
        if (name && !*gone) {
            loaded->journal = journal::replay(
                *store, file, 2 * maximumLedgerFileBytes, *name, [&](std::string_view changes) {
                    return TrafficHistoryText::applyLedgerChanges(changes, loaded->ledger);
                });
            loaded->stored.journalBytes = loaded->journal.length;
            // A journal that cannot be appended to forces the next write to write the whole file.
            loaded->stored.wholeWriteDue = !loaded->journal.appendable;
            loaded->ledger.refreshDayTotals();
        }
        if (const auto self = daemon.lock()) {
            self->queue.async([self, loaded] { self->adoptLoadedLedger(*loaded); });
        }
    });
}

void TrafficLedgerDaemon::adoptLoadedLedger(LoadedLedger& loaded) {
    // After a reset during loading, the loaded data is dropped, but waiting calls still run.
    if (!loadedLedgerVoided) {
        if (loaded.unusable) {
            if (!loaded.problem.empty()) {
                log.error("Traffic helper could not read {}: {}", ledgerFile.string(), loaded.problem);
            }
            setAsideUnreadable(ledgerFile);
        }
        noteReplayedJournal(ledgerFile, loaded.journal);
        // What was recorded meanwhile joins the loaded ledger; the detail records and live events,
        // which name its owners and keys by number, follow.
        std::vector<std::uint32_t> owners(entries.ownerCount());
        for (std::size_t index = 0; index < owners.size(); ++index) {
            const auto& owner = entries.owner(static_cast<TrafficLedger::OwnerIndex>(index));
            // Each current owner is interned into the loaded ledger, giving owners[old] = new
            // index for detailRecords.
            owners[index] = loaded.ledger.internOwner(entries.identifier(owner.identifier), owner.source);
        }
        // The returned table maps old metadata indexes to new ones; live events and changedRows
        // take it before entries is replaced.
        const auto renumbered = loaded.ledger.addAll(entries);
        liveEvents.renumberMetadata(renumbered);
        for (auto& [minute, metadata] : changedRows) {
            metadata = renumbered[metadata];
        }
        entries = std::move(loaded.ledger);
        detailRecords.renumberOwners(owners);
        storedLedger = loaded.stored;
        cutLedgerBefore(retainedYearStart);
    }
    ledgerLoaded = true;
    // The list is taken and cleared before the work runs.
    auto waiting = std::move(waitingForLedger);
    waitingForLedger.clear();
    for (const auto& work : waiting) {
        work();
    }
    // Carries out a write that writeLedgerFile put off because the ledger had not loaded yet.
    if (ledgerWriteWanted) {
        ledgerWriteWanted = false;
        writeLedgerFile();
    }
    ledgerLoadedPromise.set_value();
}

// Runs the work at once after loading; before that it queues it, up to maximumWaitingCalls, and
// refuses beyond that.
void TrafficLedgerDaemon::whenLedgerLoaded(std::function<void()> work, const std::function<void()>& refuse) {
    if (ledgerLoaded) {
        work();
    } else if (waitingForLedger.size() < maximumWaitingCalls) {
        waitingForLedger.push_back(std::move(work));
    } else {
        refuse();
    }
}

void TrafficLedgerDaemon::waitUntilLoaded() const {
    ledgerLoadedSignal.wait();
}

} // namespace halvern
