#include "helper/daemon/TrafficLedgerDaemon.h"
#include "helper/daemon/TrafficLedgerEncoding.h"

#include <algorithm>
#include <cerrno>
#include <utility>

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
    // The details file follows the ledger file, from the same moment, once the ledger file holds it: it never
    // holds traffic that the ledger file does not.
    detailsFollowLedger = true;
    writeLedgerFile();
}

void TrafficLedgerDaemon::writeLedgerFile() {
    // Until the ledger file is loaded, a write would lose what it holds.
    if (ledgerWriteInFlight || !ledgerLoaded) {
        ledgerWriteWanted = true;
        return;
    }
    ledgerWriteInFlight = true;
    std::optional<DetailsText> details;
    if (std::exchange(detailsFollowLedger, false)) {
        if (auto text = detailsFileText()) {
            details = DetailsText{std::move(*text), detailsChangesMade};
        } else {
            noteWriteFailure(failedDetailsWrites, "the detail history cannot be encoded");
        }
    }
    ledgerWriter.async([self = shared_from_this(), ledger = entries.snapshot(), resets = ledgerResets.load(),
                        details = std::move(details)]() mutable {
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
        self->queue.async([self, written, resets, details = std::move(details)]() mutable {
            self->finishLedgerWrite(written, resets, std::move(details));
        });
    });
}

void TrafficLedgerDaemon::finishLedgerWrite(const files::FileResult& result, std::uint64_t resets,
                                            std::optional<DetailsText> details) {
    ledgerWriteInFlight = false;
    if (result) {
        noteWriteSuccess(failedLedgerWrites);
        // A reset since the write began removes both files after it: its history must not come back.
        if (details && ledgerResets.load() == resets) {
            writeDetailsFile(std::move(*details));
        }
    } else if (result.errorCode() != ECANCELED) {
        // The details wait for the next write, taken again with the ledger then.
        detailsFollowLedger = detailsFollowLedger || details.has_value();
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

void TrafficLedgerDaemon::writeDetailsFile(DetailsText details) {
    // Taken before a change that the file holds now, it would undo the change: what it holds goes with the
    // next write instead.
    if (details.changesMade != detailsChangesMade) {
        schedulePersist();
        return;
    }
    if (detailsWriteInFlight || !detailsChanges.empty()) {
        detailsTextWaiting = std::move(details);
        return;
    }
    detailsWriteInFlight = true;
    detailsWriter.async([self = shared_from_this(), text = std::move(details.text)] {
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
            ++detailsChangesMade;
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
    } else if (detailsTextWaiting) {
        auto details = std::move(*detailsTextWaiting);
        detailsTextWaiting.reset();
        writeDetailsFile(std::move(details));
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
