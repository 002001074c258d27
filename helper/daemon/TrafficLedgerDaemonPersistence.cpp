#include "helper/daemon/TrafficLedgerDaemon.h"
#include "helper/daemon/TrafficLedgerEncoding.h"

#include <algorithm>
#include <cerrno>

namespace halvern {
namespace {

constexpr std::string_view ledgerOpening = "{\"schemaVersion\":2,\"entries\":[";
constexpr std::string_view recordsOpening = ",\"records\":[";
constexpr std::string_view arrayAndObjectClosing = "]}";

} // namespace

void TrafficLedgerDaemon::schedulePersist() {
    if (persistScheduled) {
        return;
    }
    persistScheduled = true;
    queue.asyncAfter(persistenceDelay, [daemon = weak_from_this()] { persistScheduledChanges(daemon); });
}

void TrafficLedgerDaemon::persistScheduledChanges(const std::weak_ptr<TrafficLedgerDaemon>& daemon) {
    const auto self = daemon.lock();
    if (!self) {
        return;
    }
    self->persistScheduled = false;
    self->persist();
}

void TrafficLedgerDaemon::persist() {
    writeLedgerFile();
    writeDetailsFile();
}

void TrafficLedgerDaemon::writeLedgerFile() {
    // Until the ledger file is loaded, a write would lose what it holds.
    if (ledgerWriteInFlight || !ledgerLoaded) {
        ledgerWriteWanted = true;
        return;
    }
    ledgerWriteInFlight = true;
    ledgerWriter.async(
        [self = shared_from_this(), ledger = entries.snapshot(), resets = ledgerResets.load()] {
            const auto written =
                self->store->replace(self->ledgerFile, [&](const TrafficLedgerStore::Output& output) {
                    output(ledgerOpening);
                    if (!self->ledgerEncoding.appendLedgerEntries(
                            ledger, output, [&] { return self->ledgerResets.load() == resets; })) {
                        return false;
                    }
                    output(arrayAndObjectClosing);
                    return true;
                });
            self->queue.async([self, written] { self->finishLedgerWrite(written); });
        });
}

void TrafficLedgerDaemon::finishLedgerWrite(const files::FileResult& result) {
    ledgerWriteInFlight = false;
    if (result) {
        noteWriteSuccess(failedLedgerWrites);
    } else if (result.errorCode() != ECANCELED) {
        noteWriteFailure(failedLedgerWrites, result.errorDescription());
    }
    if (ledgerWriteWanted) {
        ledgerWriteWanted = false;
        writeLedgerFile();
    }
}

std::optional<std::string> TrafficLedgerDaemon::detailsFileText() {
    auto text = json::encode(TrafficDetailEncodingMetadata{
        detailDocument.schemaVersion, detailDocument.policy, detailDocument.domainClearedAt});
    if (!text) {
        return std::nullopt;
    }
    text->pop_back();
    text->append(recordsOpening);
    if (!detailEncoding.appendDetailRecords(detailRecords, *text)) {
        return std::nullopt;
    }
    text->append(arrayAndObjectClosing);
    return text;
}

void TrafficLedgerDaemon::writeDetailsFile() {
    if (detailsWriteInFlight || !detailsChanges.empty()) {
        detailsWriteWanted = true;
        return;
    }
    auto text = detailsFileText();
    if (!text) {
        noteWriteFailure(failedDetailsWrites, "the detail history cannot be encoded");
        return;
    }
    detailsWriteInFlight = true;
    detailsWriter.async([self = shared_from_this(), text = std::move(*text)] {
        const auto written = self->writeWhole(self->detailsURL(), text);
        self->queue.async([self, written] { self->finishDetailsWrite(written, false); });
    });
}

void TrafficLedgerDaemon::changeDetailsFile(DetailsChange change) {
    detailsChanges.push_back(std::move(change));
    startDetailsChange();
}

void TrafficLedgerDaemon::startDetailsChange() {
    while (!detailsWriteInFlight && !detailsChanges.empty()) {
        auto document = detailDocument;
        document.records = detailRecords.records();
        detailsChanges.front().change(document);
        auto text = json::encode(document);
        if (text) {
            detailsWriteInFlight = true;
            detailsWriter.async([self = shared_from_this(), text = std::move(*text)] {
                const auto written = self->writeWhole(self->detailsURL(), text);
                self->queue.async([self, written] { self->finishDetailsWrite(written, true); });
            });
            return;
        }
        log.error("Traffic helper could not rewrite its detail history: {}", "it cannot be encoded");
        auto refused = std::move(detailsChanges.front());
        detailsChanges.pop_front();
        refused.done(false);
    }
}

void TrafficLedgerDaemon::finishDetailsWrite(const files::FileResult& result, bool ofChange) {
    detailsWriteInFlight = false;
    if (ofChange) {
        auto finished = std::move(detailsChanges.front());
        detailsChanges.pop_front();
        if (result) {
            // Made anew to the records of now, so that what was recorded meanwhile stays.
            detailDocument.records = detailRecords.records();
            finished.change(detailDocument);
            rebuildDetailRecords(std::move(detailDocument.records));
        } else {
            log.error("Traffic helper could not rewrite its detail history: {}", result.errorDescription());
        }
        finished.done(result.succeeded());
    } else if (result) {
        noteWriteSuccess(failedDetailsWrites);
    } else {
        noteWriteFailure(failedDetailsWrites, result.errorDescription());
    }
    if (!detailsChanges.empty()) {
        startDetailsChange();
    } else if (detailsWriteWanted) {
        detailsWriteWanted = false;
        writeDetailsFile();
    }
}

void TrafficLedgerDaemon::noteWriteFailure(int& failures, const std::string& description) {
    ++failures;
    log.error("Traffic helper could not persist its ledger: {}", description);
    // The changes are acknowledged already: the write is tried again, less often the longer it
    // fails, until it succeeds (a full disk that is cleared, for one).
    if (persistScheduled) {
        return;
    }
    persistScheduled = true;
    const int inARow = std::max(failedLedgerWrites, failedDetailsWrites);
    const double delay =
        std::min(longestRetryDelay, persistenceDelay * static_cast<double>(1 << std::min(inARow - 1, 5)));
    queue.asyncAfter(delay, [daemon = weak_from_this()] { persistScheduledChanges(daemon); });
}

void TrafficLedgerDaemon::noteWriteSuccess(int& failures) {
    if (failures > 0) {
        log.log("Traffic helper wrote its files again after {} failed attempt(s)", failures);
    }
    failures = 0;
}

void TrafficLedgerDaemon::writePendingChanges() {
    waitUntilLoaded();
    queue.sync([&] {
        if (persistScheduled) {
            persistScheduled = false;
            persist();
        }
    });
    settle();
}

void TrafficLedgerDaemon::settle() const {
    waitUntilLoaded();
    for (;;) {
        queue.sync([] {});
        ledgerWriter.sync([] {});
        detailsWriter.sync([] {});
        const bool writing = queue.sync(
            [&] { return ledgerWriteInFlight || detailsWriteInFlight || !detailsChanges.empty(); });
        if (!writing) {
            return;
        }
    }
}

files::FileResult TrafficLedgerDaemon::writeWhole(const std::filesystem::path& file,
                                                  std::string_view text) const {
    return store->replace(file, [&](const TrafficLedgerStore::Output& output) {
        output(text);
        return true;
    });
}

} // namespace halvern
