#include "helper/daemon/TrafficLedgerDaemon.h"
#include "helper/daemon/TrafficLedgerFileLoading.h"

namespace halvern {

TrafficLedgerDaemon::~TrafficLedgerDaemon() {
    *gone = true;
}

void TrafficLedgerDaemon::startLoadingLedger() {
    ledgerLoader.async([daemon = weak_from_this(), store = store, file = ledgerFile, gone = gone] {
        auto loaded = std::make_shared<LoadedLedger>();
        auto opened = store->open(file, maximumLedgerFileBytes);
        if (opened.input) {
            if (!loadLedgerFile(*opened.input, loaded->ledger, *gone)) {
                loaded->unusable = true;
                loaded->problem = opened.input->problem();
            }
        } else if (!opened.missing) {
            loaded->unusable = true;
            loaded->problem = opened.problem;
        }
        opened.input.reset();
        if (const auto self = daemon.lock()) {
            self->queue.async([self, loaded] { self->adoptLoadedLedger(*loaded); });
        }
    });
}

void TrafficLedgerDaemon::adoptLoadedLedger(LoadedLedger& loaded) {
    if (!loadedLedgerVoided) {
        if (loaded.unusable) {
            if (!loaded.problem.empty()) {
                log.error("Traffic helper could not read {}: {}", ledgerFile.string(), loaded.problem);
            }
            setAsideUnreadable(ledgerFile);
        }
        // What was recorded meanwhile joins the loaded ledger; the detail records and live events,
        // which name its owners and keys by number, follow.
        auto records = detailRecords.records();
        const auto renumbered = loaded.ledger.addAll(entries);
        liveEvents.renumberMetadata(renumbered);
        entries = std::move(loaded.ledger);
        rebuildDetailRecords(std::move(records));
        entries.removeMinutesBefore(retainedYearStart);
    }
    ledgerLoaded = true;
    auto waiting = std::move(waitingForLedger);
    waitingForLedger.clear();
    for (const auto& work : waiting) {
        work();
    }
    if (ledgerWriteWanted) {
        ledgerWriteWanted = false;
        writeLedgerFile();
    }
    ledgerLoadedPromise.set_value();
}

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
