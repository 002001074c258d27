#include "helper/daemon/TrafficLedgerDaemon.h"
#include "helper/daemon/TrafficLedgerEncoding.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/AtomicFileStream.h"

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
    {
        files::AtomicFileStream ledger(ledgerFile);
        ledger.append(ledgerOpening);
        ledgerEncoding.appendLedgerEntries(entries, [&](std::string_view text) { ledger.append(text); });
        ledger.append(arrayAndObjectClosing);
        const auto written = ledger.commit();
        if (!written) {
            log.error("Traffic helper could not persist its ledger: {}", written.errorDescription());
            return;
        }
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
    const auto written = files::writeAtomically(detailsURL(), *details);
    if (!written) {
        log.error("Traffic helper could not persist its ledger: {}", written.errorDescription());
    }
}

bool TrafficLedgerDaemon::writeDetailDocument(const TrafficDetailDocument& document) const {
    const auto text = json::encode(document);
    return text && files::writeAtomically(detailsURL(), *text).succeeded();
}

} // namespace halvern
