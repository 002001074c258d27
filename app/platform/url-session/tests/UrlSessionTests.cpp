/*
 * Runs Fetch against a local server and a closed port. It checks which endings count as answered
 * (any whole response, whatever its status) and which as transport failures (a cut body, a stall
 * past the time-out, a refused connection, a cancel). It also checks that requests ask for
 * no-cache and carry no cookie.
 */
#include "app/platform/test-support/QtTestSupport.h"
#include "app/platform/url-session/UrlSession.h"
#include "app/platform/url-session/testing/LocalHttpServer.h"

#include <QTcpServer>

#include <gtest/gtest.h>

namespace halvern::app {
namespace {

using testing::LocalHttpServer;

// Starts a fetch, lets `meanwhile` act on it, then spins the event loop until the completion has
// run and returns its result.
std::optional<UrlSession::FetchResult> fetchNow(const QUrl& url, double timeout,
                                                 const std::function<void(UrlSession::Fetch&)>& meanwhile = {}) {
    std::optional<UrlSession::FetchResult> result;
    int calls = 0;
    auto fetch = UrlSession::Fetch::start(url, timeout, [&](UrlSession::FetchResult r) {
        result = r;
        ++calls;
    });
    EXPECT_FALSE(result) << "the completion never runs inside start";
    if (meanwhile) {
        meanwhile(*fetch);
    }
    EXPECT_TRUE(halvern::testing::processEventsUntil([&] { return result.has_value(); }));
    // Exactly once, also after the fetch has gone.
    halvern::testing::processEventsUntil([&] { return fetch.isNull(); });
    EXPECT_EQ(calls, 1);
    return result;
}

TEST(UrlSessionTest, AFetchAnswersWithTheStatusOfAnyWholeResponseAndFailsOnlyInTransport) {
    LocalHttpServer server([](const LocalHttpServer::Request& request) {
        LocalHttpServer::Response response;
        if (request.path == "/missing") {
            response.status = 404;
        } else if (request.path == "/broken") {
            response.status = 500;
            response.bodyBytes = 10;
        } else if (request.path == "/cut") {
            // 1,000 of 100,000 announced bytes arrive before the close, so the response is not
            // whole.
            response.bodyBytes = 100'000;
            response.closeAfterBytes = 1'000;
        } else if (request.path == "/slow") {
            // Nothing is sent, so the 0.3-second inactivity time-out ends the fetch.
            response.hang = true;
        } else {
            response.bodyBytes = 3;
        }
        return response;
    });
    struct Case {
        QString path;
        UrlSession::FetchResult expected;
    };
    for (const auto& [path, expected] : std::vector<Case>{
             {"/ok", {true, 200}},
             {"/missing", {true, 404}},
             {"/broken", {true, 500}},
             {"/cut", {false, std::nullopt}},
             {"/slow", {false, std::nullopt}},
         }) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(fetchNow(server.url(path), 0.3), expected);
    }
    // The requests ask for fresh data.
    ASSERT_FALSE(server.requests().empty());
    // The first request recorded is the one for /ok.
    EXPECT_EQ(server.requests()[0].headers.value("cache-control"), "no-cache");
    EXPECT_FALSE(server.requests()[0].headers.contains("cookie"));
}

TEST(UrlSessionTest, ARefusedConnectionAndACancelledFetchAreTransportFailures) {
    QTcpServer closed;
    // Listening on port 0 and then closing gives a local port that nobody listens on, so the
    // connection is refused.
    closed.listen(QHostAddress::LocalHost, 0);
    const auto port = closed.serverPort();
    closed.close();
    EXPECT_EQ(fetchNow(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)), 5),
              UrlSession::FetchResult{});

    LocalHttpServer server([](const auto&) { return LocalHttpServer::Response::hanging(); });
    EXPECT_EQ(fetchNow(server.url("/"), 60, [](UrlSession::Fetch& fetch) { fetch.cancel(); }),
              UrlSession::FetchResult{});
}

} // namespace
} // namespace halvern::app
