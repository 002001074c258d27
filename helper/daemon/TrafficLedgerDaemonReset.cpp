#include "helper/daemon/TrafficLedgerDaemon.h"
#include "helper/daemon/TrafficLedgerEncoding.h"
#include "platform/dispatch/Clock.h"
#include "platform/files/AtomicFile.h"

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
    ledgerEncoding.removeAll();
    detailEncoding.removeAll();
    liveEvents.clear();
    detailRecords.clear();
    detailDocument.records.clear();

    // The reset worked only when neither file is left to be loaded again after a restart.
    const auto detailsRemoved = store->remove(detailsURL());
    persistScheduled = false;
    const auto ledgerRemoved = store->remove(ledgerFile);
    if (detailsRemoved && ledgerRemoved) {
        reply(true);
        return;
    }
    // A file that cannot be removed must at least not bring its history back.
    if (!detailsRemoved) {
        log.error("Traffic helper could not reset its ledger: {}", detailsRemoved.errorDescription());
        (void)files::overwriteInPlace(detailsURL(), json::encode(detailDocument).value_or(""));
    }
    if (!ledgerRemoved) {
        log.error("Traffic helper could not reset its ledger: {}", ledgerRemoved.errorDescription());
        (void)files::overwriteInPlace(ledgerFile, "{\"schemaVersion\":2,\"entries\":[]}");
    }
    reply(false);
}

void TrafficLedgerDaemon::clearDomainHistory(BooleanReply reply) {
    queue.async(
        [self = shared_from_this(), reply = std::move(reply)] { self->performDomainHistoryClear(reply); });
}

void TrafficLedgerDaemon::performDomainHistoryClear(const BooleanReply& reply) {
    auto document = detailDocument;
    document.records = detailRecords.records();
    document.clearHostnames(dispatch::wallNow());
    if (!writeDetailDocument(document)) {
        reply(false);
        return;
    }
    detailDocument = std::move(document);
    rebuildDetailRecords(std::move(detailDocument.records));
    reply(true);
}

} // namespace halvern
