#include "helper/daemon/TrafficLedgerDaemon.h"
#include "helper/daemon/TrafficLedgerEncoding.h"
#include "platform/dispatch/Clock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace halvern {
namespace {

// Removes a file; a file that is not there counts as removed. The reason when it stays.
std::optional<std::string> removeFile(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) == 0 || errno == ENOENT) {
        return std::nullopt;
    }
    return std::string(std::strerror(errno));
}

// Overwrites a file in place, for when it cannot be removed: its old content must not come back.
void overwriteInPlace(const std::filesystem::path& file, std::string_view text) {
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (descriptor < 0) {
        return;
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const auto count = ::write(descriptor, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        written += static_cast<std::size_t>(count);
    }
    ::fsync(descriptor);
    ::close(descriptor);
}

} // namespace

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
    const auto detailsFailure = removeFile(detailsURL());
    persistScheduled = false;
    const auto ledgerFailure = removeFile(ledgerFile);
    if (!detailsFailure && !ledgerFailure) {
        reply(true);
        return;
    }
    if (detailsFailure) {
        log.error("Traffic helper could not reset its ledger: {}", *detailsFailure);
        overwriteInPlace(detailsURL(), json::encode(detailDocument).value_or(""));
    }
    if (ledgerFailure) {
        log.error("Traffic helper could not reset its ledger: {}", *ledgerFailure);
        overwriteInPlace(ledgerFile, "{\"schemaVersion\":2,\"entries\":[]}");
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
