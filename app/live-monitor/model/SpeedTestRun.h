#pragma once

#include "app/live-monitor/model/SpeedTestState.h"
#include "app/live-monitor/model/StreamingTransferBatch.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <cstdint>
#include <functional>

namespace halvern::app::UrlSession {
class Fetch;
}

namespace halvern::NetworkReachabilityProbe {

// The sizes and time-outs of one speed-test run.
struct SpeedTestPlan {
    std::int64_t downloadBytesPerRequest = 50'000'000;
    int downloadRequests = 2;
    std::int64_t uploadBytesPerRequest = 12'500'000;
    int uploadRequests = 2;
    double routeTimeout = 6.0;
    double transferTimeout = 25.0;

    std::int64_t downloadTotal() const { return downloadBytesPerRequest * downloadRequests; }
    std::int64_t plannedBytes() const { return downloadTotal() + uploadBytesPerRequest * uploadRequests; }
};

// The rates of a finished measurement: bytes over seconds (at least 0.01), truncated.
SpeedTestState speedTestResult(std::int64_t downloadBytes, double downloadSeconds, std::int64_t uploadBytes,
                               double uploadSeconds);

// One run of the speed test: a one-byte route check, then the download batch, then the upload
// batch, each direction timed on its own. It reports the percentage of the planned bytes moved and
// ends once with a result or a failure, unless cancelled: a cancelled run reports nothing more and
// stops its requests at once, also when the cancellation comes between two of its steps. GUI thread.
class SpeedTestRun : public QObject {
    Q_OBJECT
public:
    // `clock` gives monotonic seconds.
    SpeedTestRun(QUrl base, SpeedTestPlan plan, std::function<double()> clock, QObject* parent = nullptr);
    ~SpeedTestRun() override;

    void start();
    void cancel();

    // The step under way, for tests that cancel during one.
    enum class Step { notStarted, route, download, upload, ended };
    Step step() const { return current; }
    // The batch of the step under way, if any.
    StreamingTransferBatch* batch() const { return runningBatch; }

Q_SIGNALS:
    // Percent of the planned bytes moved: 0 when the route passed, then rising.
    void progressed(int percent);
    // The run's outcome: result or failed. Not emitted after cancel.
    void finished(halvern::SpeedTestState state);

private:
    void routeChecked(bool passed);
    void startBatch(StreamingTransferBatch::Kind kind);
    void batchEnded(StreamingTransferBatch::Kind kind, StreamingTransferBatch::Result result);
    void end(SpeedTestState state);

    const QUrl base;
    const SpeedTestPlan plan;
    const std::function<double()> clock;

    // All GUI thread.
    Step current = Step::notStarted;
    bool cancelled = false;
    QPointer<app::UrlSession::Fetch> routeFetch;
    QPointer<StreamingTransferBatch> runningBatch;
    double phaseStarted = 0;
    std::int64_t downloadBytes = 0;
    double downloadSeconds = 0;
};

} // namespace halvern::NetworkReachabilityProbe
