#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace halvern::NetworkReachabilityProbe {

// One batch of parallel HTTP requests of the speed test: downloads whose bytes are counted and
// dropped, or uploads of one shared body. It reports its running byte total at most every 0.12
// seconds (the last report is never held back) and ends exactly once: with the total after every
// request succeeded, or at the first failure or cancellation, which stops the other requests. It
// runs on the GUI thread, where its network manager delivers everything; nothing of it outlives
// its end but the queued completion.
class StreamingTransferBatch : public QObject {
    Q_OBJECT
public:
    enum class Kind { upload, download };
    enum class Failure {
        cancelled,
        // A request ended without a 2xx status.
        badServerResponse,
        // An upload batch was given no body.
        cannotCreateFile,
        // A request failed in transport or stalled past its time-out.
        transport,
    };
    struct Result {
        std::optional<std::int64_t> bytes; // set on success
        Failure failure = Failure::cancelled;
    };

    static constexpr double progressSpacing = 0.12;

    // `expectedBytesPerTask` is the body size of each upload request (unused for downloads).
    // `clock` gives monotonic seconds for the spacing of progress reports.
    StreamingTransferBatch(Kind kind, std::int64_t expectedBytesPerTask, std::function<void(std::int64_t)> progress,
                           std::function<double()> clock, QObject* parent = nullptr);
    ~StreamingTransferBatch() override;

    // Starts the requests (once per batch). The completion runs exactly once, queued on the GUI
    // thread, never before start returns; a batch cancelled before it starts completes as cancelled
    // and sends nothing.
    void start(const std::vector<QNetworkRequest>& requests, std::optional<QByteArray> uploadBody,
               std::function<void(Result)> completion);
    // Ends the batch as cancelled; nothing when it has already ended.
    void cancel();

    bool hasFinished() const { return finished; }
    // Whether a network manager (and so a connection) is still held: only while requests run.
    bool holdsSession() const { return manager != nullptr; }

private:
    void received(std::size_t task);
    void completed(std::size_t task);
    void recordBytes(std::size_t task, std::int64_t count, bool keepLarger);
    std::int64_t total() const;
    void finish(Result result);

    const Kind kind;
    const std::int64_t expectedBytesPerTask;
    const std::function<void(std::int64_t)> progress;
    const std::function<double()> clock;

    // All GUI thread.
    std::function<void(Result)> completion;
    std::optional<Result> outcome;
    bool started = false;
    bool finished = false;
    QNetworkAccessManager* manager = nullptr;
    std::vector<QPointer<QNetworkReply>> replies;
    std::vector<std::int64_t> bytesByTask;
    std::size_t remainingTasks = 0;
    std::optional<double> lastProgressEmission;
    std::int64_t lastEmittedBytes = 0;
};

} // namespace halvern::NetworkReachabilityProbe
