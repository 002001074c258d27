/*
 * Runs parallel transfers on a network manager of the batch's own and keeps a running byte count
 * per request. Replies feed received, completed and recordBytes, which update `bytesByTask`, send
 * throttled progress and end the batch through finish. finish stores the first outcome, aborts
 * what still runs, schedules the manager for deletion and queues the completion. A cancel that
 * comes before start is stored and delivered by start.
 */
#include "app/live-monitor/model/StreamingTransferBatch.h"

#include "app/platform/url-session/UrlSession.h"
#include "foundation/Saturating.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

namespace halvern::NetworkReachabilityProbe {

StreamingTransferBatch::StreamingTransferBatch(Kind kind, std::int64_t expectedBytesPerTask,
                                               std::function<void(std::int64_t)> progress,
                                               std::function<double()> clock, QObject* parent)
    : QObject(parent), kind(kind), expectedBytesPerTask(expectedBytesPerTask), progress(std::move(progress)),
      clock(std::move(clock)) {}

StreamingTransferBatch::~StreamingTransferBatch() {
    for (auto& reply : replies) {
        if (reply) {
            // Disconnects before aborting, so the abort's signals reach no slot of an object being
            // destroyed.
            reply->disconnect(this);
            reply->abort();
        }
    }
}

void StreamingTransferBatch::start(const std::vector<QNetworkRequest>& requests, std::optional<QByteArray> uploadBody,
                                   std::function<void(Result)> completion) {
    // A second start is ignored, and with it its completion.
    if (started) {
        return;
    }
    started = true;
    this->completion = std::move(completion);
    // The state after an earlier cancel, whose outcome is now delivered.
    if (finished) {
        // Cancelled before it started: the cancellation still ends it, with nothing sent.
        finish(*outcome);
        return;
    }
    if (kind == Kind::upload && !uploadBody) {
        finish({std::nullopt, Failure::cannotCreateFile});
        return;
    }
    manager = app::UrlSession::makeEphemeral(this).release();
    // Indexed by task. Each lambda captures its task index into these vectors and into `replies`.
    bytesByTask.assign(requests.size(), 0);
    remainingTasks = requests.size();
    for (std::size_t task = 0; task < requests.size(); ++task) {
        QNetworkReply* reply = nullptr;
        if (kind == Kind::download) {
            reply = manager->get(requests[task]);
            connect(reply, &QNetworkReply::readyRead, this, [this, task] { received(task); });
        } else {
            auto request = requests[task];
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/octet-stream"));
            // The body is shared, not copied, between the requests.
            reply = manager->post(request, *uploadBody);
            connect(reply, &QNetworkReply::uploadProgress, this,
                    [this, task](qint64 sent, qint64) { recordBytes(task, sent, true); });
            // The server's answer body is drained and not counted, with the reply as context so
            // the connection goes with it.
            connect(reply, &QNetworkReply::readyRead, reply, [reply] { reply->skip(reply->bytesAvailable()); });
        }
        connect(reply, &QNetworkReply::finished, this, [this, task] { completed(task); });
        replies.emplace_back(reply);
    }
    if (requests.empty()) {
        // With no requests the batch succeeds with 0 bytes, still through the queued completion.
        finish({0, Failure::cancelled});
    }
}

void StreamingTransferBatch::cancel() {
    finish({std::nullopt, Failure::cancelled});
}

void StreamingTransferBatch::received(std::size_t task) {
    auto& reply = *replies[task];
    const auto available = reply.bytesAvailable();
    if (available > 0) {
        // Downloaded bytes are dropped as soon as they are counted, so memory stays flat.
        reply.skip(available);
        recordBytes(task, available, false);
    }
}

void StreamingTransferBatch::completed(std::size_t task) {
    if (finished) {
        return;
    }
    auto& reply = *replies[task];
    if (kind == Kind::download) {
        // Drains the bytes that arrived with the end, so the length check below sees the full
        // count.
        received(task);
    }
    // The order of checks sets the reported failure: transport first, then a short body, then a
    // status outside 200 to 299.
    if (app::UrlSession::failedInTransport(reply)) {
        finish({std::nullopt, Failure::transport});
        return;
    }
    // A connection closed before the announced body was whole can end without an error.
    const auto announced = reply.header(QNetworkRequest::ContentLengthHeader);
    if (kind == Kind::download && announced.isValid() && bytesByTask[task] < announced.toLongLong()) {
        finish({std::nullopt, Failure::transport});
        return;
    }
    const auto status = app::UrlSession::statusCode(reply);
    if (!status || *status < 200 || *status > 299) {
        finish({std::nullopt, Failure::badServerResponse});
        return;
    }
    if (kind == Kind::upload) {
        // The last sent-bytes report may stop short of the body that was in fact accepted.
        bytesByTask[task] = std::max(bytesByTask[task], expectedBytesPerTask);
    }
    if (--remainingTasks == 0) {
        const auto bytes = total();
        if (progress) {
            // The last total bypasses the 0.12 s spacing.
            progress(bytes);
        }
        finish({bytes, Failure::cancelled});
    }
}

void StreamingTransferBatch::recordBytes(std::size_t task, std::int64_t count, bool keepLarger) {
    // Nothing is counted after the end, and negative counts are ignored.
    if (finished || count < 0) {
        return;
    }
    auto& entry = bytesByTask[task];
    entry = keepLarger ? std::max(entry, count) : saturatingAdd(entry, count);
    const auto bytes = total();
    const double now = clock();
    // A report goes out only when the total rose and 0.12 s passed since the last one. Updates at
    // 0, 0.05 and 0.13 s send reports at 0 and 0.13 s.
    if (lastEmittedBytes < bytes && (!lastProgressEmission || now - *lastProgressEmission >= progressSpacing)) {
        lastEmittedBytes = bytes;
        lastProgressEmission = now;
        if (progress) {
            progress(bytes);
        }
    }
}

std::int64_t StreamingTransferBatch::total() const {
    std::int64_t sum = 0;
    for (const auto bytes : bytesByTask) {
        // Saturating, so the sum of many tasks cannot overflow.
        sum = saturatingAdd(sum, bytes);
    }
    return sum;
}

void StreamingTransferBatch::finish(Result result) {
    if (!finished) {
        finished = true;
        outcome = result;
    } else if (!completion) {
        // Ended before: the first outcome stands.
        return;
    }
    // The outcome is kept for start to deliver.
    if (!started) {
        // Cancelled before its start, which delivers the outcome.
        return;
    }
    // Stop whatever still runs; the replies and the manager go at the event loop's next turn.
    for (auto& reply : replies) {
        if (reply) {
            reply->disconnect(this);
            if (reply->isRunning()) {
                reply->abort();
            }
        }
    }
    replies.clear();
    if (manager) {
        manager->deleteLater();
        manager = nullptr;
    }
    // Queued without a context object, so that the caller hears of the end even when it lets
    // go of the batch first.
    QTimer::singleShot(0, [call = std::exchange(completion, nullptr), delivered = *outcome] { call(delivered); });
}

} // namespace halvern::NetworkReachabilityProbe
