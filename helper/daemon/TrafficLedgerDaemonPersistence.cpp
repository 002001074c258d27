#include "helper/daemon/TrafficLedgerDaemon.h"
#include "helper/daemon/TrafficLedgerEncoding.h"

namespace halvern {
namespace {

constexpr std::string_view ledgerOpening = "{\"schemaVersion\":2,\"entries\":[";
constexpr std::string_view recordsOpening = ",\"records\":[";
constexpr std::string_view arrayAndObjectClosing = "]}";

} // namespace

void TrafficLedgerDaemon::persistScheduledChanges(const std::weak_ptr<TrafficLedgerDaemon>& daemon) {
    const auto self = daemon.lock();
    if (!self) {
        return;
    }
    self->persistScheduled = false;
    self->persist();
}

void TrafficLedgerDaemon::persist() {
    const auto ledgerWritten = store->replace(ledgerFile, [&](const TrafficLedgerStore::Output& output) {
        output(ledgerOpening);
        ledgerEncoding.appendLedgerEntries(entries, output);
        output(arrayAndObjectClosing);
        return true;
    });
    if (!ledgerWritten) {
        log.error("Traffic helper could not persist its ledger: {}", ledgerWritten.errorDescription());
        return;
    }

    auto details = json::encode(TrafficDetailEncodingMetadata{
        detailDocument.schemaVersion, detailDocument.policy, detailDocument.domainClearedAt});
    if (!details) {
        log.error("Traffic helper could not persist its ledger: {}", "the detail history cannot be encoded");
        return;
    }
    details->pop_back();
    details->append(recordsOpening);
    if (!detailEncoding.appendDetailRecords(detailRecords, *details)) {
        log.error("Traffic helper could not persist its ledger: {}", "a detail record cannot be encoded");
        return;
    }
    details->append(arrayAndObjectClosing);
    const auto written = writeWhole(detailsURL(), *details);
    if (!written) {
        log.error("Traffic helper could not persist its ledger: {}", written.errorDescription());
    }
}

bool TrafficLedgerDaemon::writeDetailDocument(const TrafficDetailDocument& document) const {
    const auto text = json::encode(document);
    return text && writeWhole(detailsURL(), *text).succeeded();
}

files::FileResult TrafficLedgerDaemon::writeWhole(const std::filesystem::path& file,
                                                  std::string_view text) const {
    return store->replace(file, [&](const TrafficLedgerStore::Output& output) {
        output(text);
        return true;
    });
}

} // namespace halvern
