#include "helper/daemon/TrafficLedgerDaemon.h"
#include "helper/daemon/TrafficLedgerDocumentReader.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace halvern {
namespace {

// Puts the entries of a ledger file into a ledger as they are read: duplicate keys add up,
// negative counts count as 0.
class LedgerLoader final : public TrafficLedgerEntrySink {
public:
    explicit LedgerLoader(TrafficLedger& ledger) : ledger(ledger) {}

    void restart() override {
        ledger.removeAll();
        known.clear();
    }

    void entry(const TrafficLedgerEntry& entry) override { add(entry); }

    // A year of rows holds a few thousand keys: each is looked up once.
    void repeatedEntry(const TrafficLedgerEntry& entry, std::size_t key) override {
        if (key >= known.size()) {
            known.resize(key + 1);
        }
        auto& metadata = known[key];
        if (metadata) {
            ledger.add(entry.minuteStart, *metadata, counted(entry.totals));
        } else {
            metadata = add(entry);
        }
    }

private:
    // Negative counts count as 0.
    static TrafficByteTotals counted(const TrafficByteTotals& totals) {
        return TrafficByteTotals{std::max<std::int64_t>(totals.inbound, 0),
                                 std::max<std::int64_t>(totals.outbound, 0)};
    }
    TrafficLedger::MetadataIndex add(const TrafficLedgerEntry& entry) {
        return ledger.add(entry.minuteStart, entry.bundleIdentifier, entry.source, entry.networkID,
                          entry.networkScope, counted(entry.totals));
    }

    TrafficLedger& ledger;
    // The metadata of each repeated key seen since the last restart.
    std::vector<std::optional<TrafficLedger::MetadataIndex>> known;
};

} // namespace

TrafficLedgerDaemon::~TrafficLedgerDaemon() {
    *gone = true;
}

void TrafficLedgerDaemon::startLoadingLedger() {
    ledgerLoader.async([daemon = weak_from_this(), store = store, file = ledgerFile, gone = gone] {
        auto loaded = std::make_shared<LoadedLedger>();
        auto opened = store->open(file, maximumLedgerFileBytes);
        if (opened.input) {
            LedgerLoader loader(loaded->ledger);
            // Read piece by piece: the file's text is never held whole.
            TrafficLedgerDocumentReader reader(
                [&](char* into, std::size_t room) -> std::optional<std::size_t> {
                    if (*gone) {
                        return std::nullopt;
                    }
                    return opened.input->read(into, room);
                },
                loader);
            if (!reader.read()) {
                loaded->ledger.removeAll();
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
