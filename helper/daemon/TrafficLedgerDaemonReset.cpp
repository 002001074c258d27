#include "helper/daemon/TrafficLedgerDaemon.h"
#include "helper/daemon/HistoryJournal.h"
#include "helper/daemon/TrafficLedgerEncoding.h"
#include "platform/dispatch/Clock.h"
#include "platform/files/AtomicFile.h"

#include <mutex>

namespace halvern {

void TrafficLedgerDaemon::resetLedger(BooleanReply reply) {
    queue.async([daemon = weak_from_this(), reply = std::move(reply)] {
        const auto self = daemon.lock();
        if (!self) {
            reply(false);
            return;
        }
        self->performLedgerReset(reply);
    });
}

void TrafficLedgerDaemon::performLedgerReset(const BooleanReply& reply) {
    entries.removeAll();
    liveEvents.clear();
    detailRecords.clear();
    detailDocument.records.clear();
    changedRows.clear();
    persistScheduled = false;
    detailsFollowLedger = false;
    // Neither file is there once the reset is done: the next write of each writes it whole.
    storedLedger = StoredHistory{};
    storedDetails = StoredHistory{};
    // A ledger write under way would only be removed after it; a ledger still loading is void.
    ++ledgerResets;
    loadedLedgerVoided = !ledgerLoaded;

    // Each file is removed by its writer, after the writes handed to it so far and before any
    // later one, and then its journal, which follows no file once the file is gone. The reset worked
    // only when neither file is left to be loaded again after a restart; one that cannot be removed
    // must at least not bring its history back.
    struct Removals {
        std::mutex mutex;
        int left = 2;
        bool removed = true;
        BooleanReply reply;
    };
    auto removals = std::make_shared<Removals>();
    removals->reply = reply;
    auto remove = [self = shared_from_this(), removals](const std::filesystem::path& file,
                                                        std::string emptied) {
        bool removedBoth = true;
        for (const auto& [path, text] :
             {std::pair{file, std::move(emptied)}, std::pair{journal::of(file), std::string()}}) {
            const auto removed = self->store->remove(path);
            if (!removed) {
                self->log.error("Traffic helper could not reset its ledger: {}", removed.errorDescription());
                (void)files::overwriteInPlace(path, text);
                removedBoth = false;
            }
        }
        std::unique_lock lock(removals->mutex);
        removals->removed = removals->removed && removedBoth;
        if (--removals->left == 0) {
            lock.unlock();
            removals->reply(removals->removed);
        }
    };
    detailsWriter.async([remove, file = detailsURL(), emptied = json::encode(detailDocument).value_or("")] {
        remove(file, emptied);
    });
    ledgerWriter.async([remove, file = ledgerFile] { remove(file, "{\"schemaVersion\":2,\"entries\":[]}"); });
}

void TrafficLedgerDaemon::clearDomainHistory(BooleanReply reply) {
    queue.async(
        [self = shared_from_this(), reply = std::move(reply)] { self->performDomainHistoryClear(reply); });
}

void TrafficLedgerDaemon::performDomainHistoryClear(const BooleanReply& reply) {
    const double now = dispatch::wallNow();
    changeDetailsFile(DetailsChange{[now](TrafficDetailDocument& document) { document.clearHostnames(now); },
                                    [reply](bool changed) { reply(changed); }});
}

} // namespace halvern
