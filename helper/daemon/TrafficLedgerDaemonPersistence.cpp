#include "helper/daemon/TrafficLedgerDaemon.h"
#include "helper/daemon/HistoryJournal.h"
#include "helper/daemon/TrafficHistoryText.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace halvern {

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
    std::optional<DetailsWrite> details;
    // The details wait while their last write is not done (it decides whether the next one may append) and
    // while a change of theirs waits.
    if (detailsFollowLedger && !detailsWriteInFlight && detailsChanges.empty()) {
        detailsFollowLedger = false;
        details = takeDetailsWrite();
    }
    const auto resets = ledgerResets.load();
    if (storedLedger.nextWriteIsWhole()) {
        ledgerWriteInFlight = true;
        changedRows.clear();
        ledgerWriter.async([self = shared_from_this(), ledger = entries.snapshot(), resets,
                            name = journal::newName(), details = std::move(details)]() mutable {
            const auto written = self->writeWholeWithJournal(
                self->ledgerFile,
                [&](const TrafficLedgerStore::Output& output) {
                    return TrafficHistoryText::writeLedgerFile(
                        ledger, name, output, [&] { return self->ledgerResets.load() == resets; });
                },
                journal::opening(name));
            self->queue.async([self, written, resets, details = std::move(details)]() mutable {
                self->finishLedgerWrite(written, true, resets, std::move(details));
            });
        });
        return;
    }
    if (changedRows.empty()) {
        // Nothing of the ledger to write: the details follow at once.
        if (details) {
            writeDetailsFile(std::move(*details));
        }
        return;
    }
    std::sort(changedRows.begin(), changedRows.end());
    changedRows.erase(std::unique(changedRows.begin(), changedRows.end()), changedRows.end());
    auto line = journal::line(TrafficHistoryText::ledgerChanges(entries, changedRows));
    changedRows.clear();
    ledgerWriteInFlight = true;
    ledgerWriter.async(
        [self = shared_from_this(), line = std::move(line), resets, details = std::move(details)]() mutable {
            Written written;
            written.result = self->store->append(journal::of(self->ledgerFile), line);
            written.bytes = line.size();
            self->queue.async([self, written, resets, details = std::move(details)]() mutable {
                self->finishLedgerWrite(written, false, resets, std::move(details));
            });
        });
}

void TrafficLedgerDaemon::finishLedgerWrite(const Written& written, bool whole, std::uint64_t resets,
                                            std::optional<DetailsWrite> details) {
    ledgerWriteInFlight = false;
    // After a reset the files it wrote are gone, and what it held must not come back.
    const bool reset = ledgerResets.load() != resets;
    if (written.succeeded() && !reset) {
        if (whole) {
            storedLedger.wroteWhole(written.bytes, written.journalBytes);
        } else {
            storedLedger.journalBytes += written.bytes;
        }
        noteWriteSuccess(failedLedgerWrites);
        if (details) {
            writeDetailsFile(std::move(*details));
            details.reset();
        }
    } else if (!reset) {
        // What it held is in no journal that follows the file: the next write writes the file whole.
        storedLedger.wholeWriteDue = true;
        noteWriteFailure(failedLedgerWrites, written.problem());
    }
    // Not written, and taken from the changes: unless a change started since holds them, the details file
    // too is written whole, with the next ledger write.
    if (details && !reset && details->changesStarted == detailsChangesStarted) {
        storedDetails.wholeWriteDue = true;
        detailsFollowLedger = true;
    }
    if (ledgerWriteWanted) {
        ledgerWriteWanted = false;
        writeLedgerFile();
    }
}

TrafficDetailEncodingMetadata TrafficLedgerDaemon::detailsHead(const TrafficDetailDocument& document,
                                                               std::string name) const {
    return TrafficDetailEncodingMetadata{document.schemaVersion, document.policy, document.domainClearedAt,
                                         std::move(name)};
}

std::optional<TrafficLedgerDaemon::DetailsWrite> TrafficLedgerDaemon::takeDetailsWrite() {
    const auto resets = ledgerResets.load();
    if (!storedDetails.nextWriteIsWhole()) {
        if (!detailRecords.hasChanges()) {
            return std::nullopt;
        }
        if (auto changes = detailRecords.takeChanges()) {
            return DetailsWrite{journal::line(*changes), std::nullopt, resets, detailsChangesStarted};
        }
        storedDetails.wholeWriteDue = true;
    }
    auto name = journal::newName();
    auto text = TrafficHistoryText::detailsFile(detailsHead(detailDocument, name), detailRecords);
    if (!text) {
        noteWriteFailure(failedDetailsWrites, "the detail history cannot be encoded");
        return std::nullopt;
    }
    detailRecords.forgetChanges();
    return DetailsWrite{std::move(*text), journal::opening(name), resets, detailsChangesStarted};
}

void TrafficLedgerDaemon::writeDetailsFile(DetailsWrite details) {
    // Taken before a change that the file now holds (or soon will), it would undo the change; the change
    // holds everything it held.
    if (details.changesStarted != detailsChangesStarted) {
        return;
    }
    detailsWriteInFlight = true;
    detailsWriter.async([self = shared_from_this(), details = std::move(details)] {
        Written written;
        if (details.opening) {
            written =
                self->writeWholeWithJournal(self->detailsURL(), wholeText(details.text), *details.opening);
        } else {
            written.result = self->store->append(journal::of(self->detailsURL()), details.text);
            written.bytes = details.text.size();
        }
        self->queue.async([self, written, whole = details.opening.has_value(), resets = details.resets] {
            self->finishDetailsWrite(written, whole, resets, false);
        });
    });
}

TrafficLedgerDaemon::Written
TrafficLedgerDaemon::writeWholeWithJournal(const std::filesystem::path& file,
                                           const TrafficLedgerStore::Content& content,
                                           std::string_view opening) const {
    Written written;
    written.result = store->replace(file, [&](const TrafficLedgerStore::Output& output) {
        return content([&](std::string_view piece) {
            written.bytes += piece.size();
            output(piece);
        });
    });
    // A journal begun before the file is in place would be lost with it; one older than the file follows
    // another and is never used.
    if (written.result) {
        written.journal = writeWhole(journal::of(file), opening);
        written.journalBytes = opening.size();
    }
    return written;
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
        const auto name = journal::newName();
        auto text = TrafficHistoryText::detailsFile(detailsHead(document, name), document.records);
        if (text) {
            // The file written holds every change so far, those of a write waiting for the ledger file too;
            // what comes meanwhile is noted anew.
            detailRecords.forgetChanges();
            ++detailsChangesStarted;
            detailsWriteInFlight = true;
            detailsWriter.async([self = shared_from_this(), text = std::move(*text),
                                 opening = journal::opening(name), resets = ledgerResets.load()] {
                const auto written =
                    self->writeWholeWithJournal(self->detailsURL(), wholeText(text), opening);
                self->queue.async(
                    [self, written, resets] { self->finishDetailsWrite(written, true, resets, true); });
            });
            return;
        }
        log.error("Traffic helper could not rewrite its detail history: {}", "it cannot be encoded");
        auto refused = std::move(detailsChanges.front());
        detailsChanges.pop_front();
        refused.done(false);
    }
}

void TrafficLedgerDaemon::finishDetailsWrite(const Written& written, bool whole, std::uint64_t resets,
                                             bool ofChange) {
    detailsWriteInFlight = false;
    // After a reset the files it wrote are gone.
    const bool reset = ledgerResets.load() != resets;
    const bool succeeded = written.succeeded();
    if (succeeded && !reset) {
        if (whole) {
            storedDetails.wroteWhole(written.bytes, written.journalBytes);
        } else {
            storedDetails.journalBytes += written.bytes;
        }
    } else if (!reset) {
        // Its changes are in no journal that follows the file: the next write writes it whole.
        storedDetails.wholeWriteDue = true;
    }
    if (ofChange) {
        auto finished = std::move(detailsChanges.front());
        detailsChanges.pop_front();
        if (written.result) {
            // Made anew to the records of now, so that what was recorded meanwhile stays; that is in the file
            // only once it is written whole again.
            const bool recordedMeanwhile = detailRecords.hasChanges();
            detailDocument.records = detailRecords.records();
            finished.change(detailDocument);
            rebuildDetailRecords(std::move(detailDocument.records));
            if (recordedMeanwhile || !succeeded) {
                storedDetails.wholeWriteDue = true;
                schedulePersist();
            }
        } else {
            log.error("Traffic helper could not rewrite its detail history: {}", written.problem());
        }
        finished.done(written.result.succeeded());
    } else if (succeeded) {
        noteWriteSuccess(failedDetailsWrites);
    } else if (!reset) {
        noteWriteFailure(failedDetailsWrites, written.problem());
    }
    if (!detailsChanges.empty()) {
        startDetailsChange();
    } else if (detailsFollowLedger) {
        // A persistence write passed the details by while this one ran.
        schedulePersist();
    }
}

void TrafficLedgerDaemon::cutLedgerBefore(std::int64_t minute) {
    const auto membersOf = [&](std::uint32_t metadata) -> const std::string& {
        return *entries.metadata(metadata).encodedMembers;
    };
    const auto& minutes = entries.minutes();
    for (auto it = minutes.begin(); it != minutes.end() && it->first < minute; ++it) {
        storedLedger.staleBytes +=
            TrafficLedgerEncoding::encodedMinuteLength(it->first, it->second->rows, membersOf) + 1;
    }
    entries.removeMinutesBefore(minute);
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

TrafficLedgerStore::Content TrafficLedgerDaemon::wholeText(std::string_view text) {
    return [text](const TrafficLedgerStore::Output& output) {
        output(text);
        return true;
    };
}

files::FileResult TrafficLedgerDaemon::writeWhole(const std::filesystem::path& file,
                                                  std::string_view text) const {
    return store->replace(file, wholeText(text));
}

} // namespace halvern
