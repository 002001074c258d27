/*
 * Runs one speed test as a chain of asynchronous steps on the GUI thread. A route fetch is
 * followed by a download batch, then an upload batch, and each step's callback starts the next.
 * `current` and `cancelled` gate every step, so a cancel between two steps stops the chain.
 * Progress is a share of the plan's total bytes, and the final rates come from each batch's byte
 * count over its own timed phase.
 */
#include "app/live-monitor/model/SpeedTestRun.h"

#include "app/live-monitor/model/LiveMonitorEndpoints.h"
#include "app/platform/url-session/UrlSession.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace halvern::NetworkReachabilityProbe {
namespace {

// Negative byte counts count as 0 and the time as at least 0.01 s. For example, 100,000,000 bytes
// over 8 s gives 12,500,000, and any byte count over 0 s is divided by 0.01.
std::int64_t perSecond(std::int64_t bytes, double seconds) {
    const double rate = static_cast<double>(std::max<std::int64_t>(bytes, 0)) / std::max(0.01, seconds);
    // Doubles at or above 2^63 do not fit.
    if (!(rate < 9.2e18)) {
        // Saturates, so the cast below never meets a value outside the int64 range.
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(rate);
}

// With the default plan, 100,000,000 of 125,000,000 planned bytes gives floor(80.0) = 80. A plan
// of no bytes reads as complete.
int percentOf(std::int64_t bytes, std::int64_t planned) {
    if (planned <= 0) {
        return 100;
    }
    const double percent = std::floor(static_cast<double>(bytes) / static_cast<double>(planned) * 100.0);
    // Clamping keeps a batch that moved more than planned at 100.
    return static_cast<int>(std::clamp(percent, 0.0, 100.0));
}

} // namespace

SpeedTestState speedTestResult(std::int64_t downloadBytes, double downloadSeconds, std::int64_t uploadBytes,
                               double uploadSeconds) {
    return SpeedTestState::result(perSecond(downloadBytes, downloadSeconds), perSecond(uploadBytes, uploadSeconds));
}

// The plan is copied, so later changes by the caller do not reach a run under way.
SpeedTestRun::SpeedTestRun(QUrl base, SpeedTestPlan plan, std::function<double()> clock, QObject* parent)
    : QObject(parent), base(std::move(base)), plan(plan), clock(std::move(clock)) {}

SpeedTestRun::~SpeedTestRun() {
    // Stops any fetch or batch still running, so that no request outlives the run.
    cancel();
}

void SpeedTestRun::start() {
    // A run starts once: a second call, or a call after cancel, does nothing.
    if (current != Step::notStarted || cancelled) {
        return;
    }
    current = Step::route;
    QPointer<SpeedTestRun> self(this);
    // The route check asks for a download of size 1 and passes only on an answered 2xx reply.
    routeFetch = app::UrlSession::Fetch::start(LiveMonitorEndpoints::downloadURL(base, 1, std::nullopt),
                                               plan.routeTimeout, [self](app::UrlSession::FetchResult result) {
                                                   // The QPointer turns a reply that arrives after the
                                                   // run was destroyed into a no-op.
                                                   if (self) {
                                                       self->routeChecked(result.answered && result.statusCode
                                                                          && *result.statusCode >= 200
                                                                          && *result.statusCode <= 299);
                                                   }
                                               });
}

void SpeedTestRun::cancel() {
    // Idempotent, and a run that has already ended is left as it is.
    if (cancelled || current == Step::ended) {
        return;
    }
    cancelled = true;
    current = Step::ended;
    if (routeFetch) {
        routeFetch->cancel();
    }
    if (runningBatch) {
        runningBatch->cancel();
    }
}

void SpeedTestRun::routeChecked(bool passed) {
    if (cancelled) {
        return;
    }
    if (!passed) {
        end(SpeedTestState::failed());
        return;
    }
    // Sends the 0 % report before the first batch exists.
    Q_EMIT progressed(0);
    startBatch(StreamingTransferBatch::Kind::download);
}

void SpeedTestRun::startBatch(StreamingTransferBatch::Kind kind) {
    // A cancel that came in while the previous step ended leaves nothing to start.
    if (cancelled) {
        return;
    }
    const bool download = kind == StreamingTransferBatch::Kind::download;
    current = download ? Step::download : Step::upload;
    // Upload progress continues from where the download stopped. With the default plan, 12,500,000
    // uploaded bytes report (100,000,000 + 12,500,000) / 125,000,000 = 90 %.
    const auto offset = download ? 0 : plan.downloadTotal();
    const auto planned = plan.plannedBytes();
    QPointer<SpeedTestRun> self(this);
    // The batch is parented to the run, and its completion deletes it later. A copy of `clock`
    // goes to it for its progress spacing.
    auto* batch = new StreamingTransferBatch(
        kind, plan.uploadBytesPerRequest,
        [self, offset, planned](std::int64_t bytes) {
            if (self && !self->cancelled) {
                Q_EMIT self->progressed(percentOf(offset + bytes, planned));
            }
        },
        clock, this);
    runningBatch = batch;
    std::vector<QNetworkRequest> requests;
    std::optional<QByteArray> body;
    if (download) {
        for (int stream = 0; stream < plan.downloadRequests; ++stream) {
            requests.push_back(app::UrlSession::makeRequest(
                LiveMonitorEndpoints::downloadURL(base, plan.downloadBytesPerRequest, stream), plan.transferTimeout));
        }
    } else {
        // Each upload request is a copy of one request to the same URL, and all of them send one
        // body filled with a single repeated byte.
        const auto request = app::UrlSession::makeRequest(LiveMonitorEndpoints::uploadURL(base), plan.transferTimeout);
        requests.assign(static_cast<std::size_t>(plan.uploadRequests), request);
        body = QByteArray(static_cast<qsizetype>(plan.uploadBytesPerRequest), char(0xA5));
    }
    // Taken right before the requests start, so the phase time leaves out the request setup.
    phaseStarted = clock();
    batch->start(requests, std::move(body), [self, batch = QPointer(batch), kind](StreamingTransferBatch::Result result) {
        if (batch) {
            // deleteLater rather than delete, since this callback runs on behalf of the batch.
            batch->deleteLater();
        }
        if (self) {
            self->batchEnded(kind, result);
        }
    });
}

void SpeedTestRun::batchEnded(StreamingTransferBatch::Kind kind, StreamingTransferBatch::Result result) {
    // Cleared first, so batch() reports no batch once a step has ended, whatever the outcome.
    runningBatch = nullptr;
    if (cancelled) {
        return;
    }
    // A batch without a byte count failed or was cancelled, and the whole run fails.
    if (!result.bytes) {
        end(SpeedTestState::failed());
        return;
    }
    const double elapsed = clock() - phaseStarted;
    if (kind == StreamingTransferBatch::Kind::download) {
        downloadBytes = *result.bytes;
        downloadSeconds = elapsed;
        // The download figures are kept until the upload ends, which yields the result.
        startBatch(StreamingTransferBatch::Kind::upload);
        return;
    }
    end(speedTestResult(downloadBytes, downloadSeconds, *result.bytes, elapsed));
}

void SpeedTestRun::end(SpeedTestState state) {
    // Marked ended before the signal, so a cancel from a connected slot returns at once.
    current = Step::ended;
    Q_EMIT finished(state);
}

} // namespace halvern::NetworkReachabilityProbe
