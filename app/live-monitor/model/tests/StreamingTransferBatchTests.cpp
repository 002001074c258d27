/*
 * Tests StreamingTransferBatch on its own against a local HTTP server. BatchRun builds one batch
 * of a given kind with a progress callback and a manual clock, turns paths into requests with
 * per-path time-outs, starts them together and records the completion. The tests cover summed
 * downloads, whole upload bodies, the first failure ending the batch and closing the other
 * connection, an upload without a body that fails without sending, and cancellation before and
 * during the transfers. The completion must arrive through the event loop exactly once and never
 * inside start.
 */
#include "app/live-monitor/model/StreamingTransferBatch.h"
#include "app/live-monitor/model/tests/LiveMonitorTestSupport.h"
#include "app/platform/test-support/QtTestSupport.h"
#include "app/platform/url-session/UrlSession.h"

#include <gtest/gtest.h>

namespace halvern::NetworkReachabilityProbe {
namespace {

using halvern::testing::LocalHttpServer;
using Kind = StreamingTransferBatch::Kind;
using Failure = StreamingTransferBatch::Failure;

// One batch against the test's server, with a clock that stands still unless the test moves it.
struct BatchRun {
    // Each progress report appends the running total. The clock only moves when the test advances
    // it, so the batch's reporting over time is under the test's control.
    BatchRun(Kind kind, std::int64_t expected = 0)
        : batch(kind, expected, [this](std::int64_t bytes) { progress.push_back(bytes); }, clock.function()) {}

    void start(LocalHttpServer& server, const std::vector<QString>& paths, std::optional<QByteArray> body = {},
               const std::map<QString, double>& timeouts = {}) {
        std::vector<QNetworkRequest> requests;
        for (const auto& path : paths) {
            const auto timeout = timeouts.find(path);
            // A path without an entry in `timeouts` gets a time-out of 20.
            requests.push_back(app::UrlSession::makeRequest(server.url(path), timeout != timeouts.end() ? timeout->second : 20));
        }
        // The handler stores the result and counts calls, so a second completion would show.
        batch.start(requests, std::move(body), [this](StreamingTransferBatch::Result r) {
            result = r;
            ++completions;
        });
        EXPECT_EQ(completions, 0) << "never completes inside start";
    }

    // After the first completion it keeps pumping for 0.05 s, so that a late second completion
    // would be counted before the check for exactly one.
    bool waitForEnd() {
        const bool ended = halvern::testing::processEventsUntil([&] { return completions > 0; });
        // Nothing more arrives.
        halvern::testing::processEventsUntil([] { return false; }, 0.05);
        EXPECT_EQ(completions, 1);
        return ended;
    }

    halvern::testing::ManualClock clock{0.0};
    std::vector<std::int64_t> progress;
    std::optional<StreamingTransferBatch::Result> result;
    int completions = 0;
    // The batch is declared last. Its constructor captures the clock and the progress vector, so
    // both must be built before it, and it is destroyed before them.
    StreamingTransferBatch batch;
};

LocalHttpServer::Handler answering(std::map<QString, LocalHttpServer::Response> byPath) {
    return [byPath = std::move(byPath)](const LocalHttpServer::Request& request) {
        // at() throws for a path that is not listed, so an unexpected request cannot get a silent
        // default answer.
        return byPath.at(request.path);
    };
}

TEST(StreamingTransferBatchTest, DownloadsAddUpAndTheLastReportCarriesTheFullTotal) {
    LocalHttpServer server(answering({{"/a", {200, 300'000}}, {"/b", {200, 200'000}}}));
    BatchRun run(Kind::download);
    run.start(server, {"/a", "/b"});
    ASSERT_TRUE(run.waitForEnd());
    // 300,000 + 200,000 from the two paths.
    EXPECT_EQ(run.result->bytes, 500'000);
    // The clock stood still: one report for the first bytes, then only the final one.
    ASSERT_EQ(run.progress.size(), 2u);
    EXPECT_EQ(run.progress.back(), 500'000);
    // Once ended, the batch no longer holds its session.
    EXPECT_FALSE(run.batch.holdsSession());
}

TEST(StreamingTransferBatchTest, TheFirstFailureEndsTheBatchAndStopsTheOtherRequest) {
    struct Case {
        const char* name;
        LocalHttpServer::Response failing;
        Failure failure;
    };
    // An error status ends as badServerResponse; a connection cut or stalled mid-body ends as a
    // transport failure.
    for (const auto& [name, failing, failure] : std::vector<Case>{
             {"error status", {500, 10}, Failure::badServerResponse},
             {"closes mid-transfer", LocalHttpServer::Response::cut(1'000'000, 50'000), Failure::transport},
             {"stops sending mid-transfer", LocalHttpServer::Response::stalled(1'000'000, 50'000), Failure::transport},
         }) {
        SCOPED_TRACE(name);
        // The other request gets its headers and part of its body, then waits.
        LocalHttpServer server(answering({{"/fail", failing}, {"/stall", LocalHttpServer::Response::stalled(1'000'000, 1)}}));
        BatchRun run(Kind::download);
        // A short time-out ends the request that stopped; the other one would outlast the test.
        run.start(server, {"/stall", "/fail"}, std::nullopt, {{"/fail", 0.5}, {"/stall", 600}});
        ASSERT_TRUE(run.waitForEnd());
        // On failure there is no byte count, only the failure kind.
        EXPECT_FALSE(run.result->bytes);
        EXPECT_EQ(run.result->failure, failure);
        // The stalled request's connection must close too, proving the batch stopped it.
        EXPECT_TRUE(halvern::testing::processEventsUntil([&] { return server.openConnections() == 0; }));
    }
}

TEST(StreamingTransferBatchTest, UploadsCountEachAcceptedBodyWhole) {
    LocalHttpServer server(answering({{"/__up", {200, 0}}}));
    BatchRun run(Kind::upload, 150'000);
    // Two uploads of 150,000 bytes each count 300,000.
    run.start(server, {"/__up", "/__up"}, QByteArray(150'000, char(0xA5)));
    ASSERT_TRUE(run.waitForEnd());
    EXPECT_EQ(run.result->bytes, 300'000);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0].bodyBytes, 150'000);
    EXPECT_EQ(server.requests()[0].headers.value("content-type"), "application/octet-stream");
}

// Without a body, the upload fails as cannotCreateFile. No request, child object or session is
// created, yet the completion still arrives later through the event loop.
TEST(StreamingTransferBatchTest, AnUploadWithoutABodySendsNothingAndHoldsNothing) {
    LocalHttpServer server(answering({{"/__up", {200, 0}}}));
    BatchRun run(Kind::upload, 100);
    run.start(server, {"/__up", "/__up"});
    EXPECT_FALSE(run.batch.holdsSession());
    EXPECT_TRUE(run.batch.findChildren<QObject*>().isEmpty());
    ASSERT_TRUE(run.waitForEnd());
    EXPECT_EQ(run.result->failure, Failure::cannotCreateFile);
    EXPECT_TRUE(server.requests().empty());
}

TEST(StreamingTransferBatchTest, ACancellationBeforeOrDuringTheTransfersEndsItAndStopsEveryRequest) {
    // One server serves both halves, so the empty request log below also covers the first batch.
    LocalHttpServer server(answering({{"/slow", LocalHttpServer::Response::hanging()}}));
    {
        // Cancelled while it is being set up: the cancellation is kept and nothing is sent.
        BatchRun run(Kind::download);
        // Cancelled before start: start must keep the cancellation and send nothing.
        run.batch.cancel();
        run.start(server, {"/slow"});
        ASSERT_TRUE(run.waitForEnd());
        EXPECT_EQ(run.result->failure, Failure::cancelled);
        EXPECT_FALSE(run.batch.holdsSession());
    }
    // Events run for 0.1 s, so a request sent late would still reach the log before it is checked.
    halvern::testing::processEventsUntil([] { return false; }, 0.1);
    EXPECT_TRUE(server.requests().empty());

    BatchRun run(Kind::download);
    run.start(server, {"/slow", "/slow"});
    // Both requests must have reached the server before the cancel, so cancelling has to close
    // open connections.
    ASSERT_TRUE(halvern::testing::processEventsUntil([&] { return server.requests().size() == 2; }));
    run.batch.cancel();
    // The session is released at cancel itself, before the completion arrives.
    EXPECT_FALSE(run.batch.holdsSession());
    ASSERT_TRUE(run.waitForEnd());
    EXPECT_EQ(run.result->failure, Failure::cancelled);
    EXPECT_TRUE(halvern::testing::processEventsUntil([&] { return server.openConnections() == 0; }));
}

} // namespace
} // namespace halvern::NetworkReachabilityProbe
