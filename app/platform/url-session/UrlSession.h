#pragma once

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace halvern::app {

// Requests that measure the network as it is now: nothing comes from or goes to a cache, no cookie
// is sent or kept, and the inactivity time-out ends a request that stalls.
namespace UrlSession {

// A network access manager of its own for one probe or one batch: nothing (connections, cookies,
// cache) is shared with another.
std::unique_ptr<QNetworkAccessManager> makeEphemeral(QObject* parent = nullptr);

// A request for `url` with the time-out (seconds without progress), no caching and
// `Cache-Control: no-cache`.
QNetworkRequest makeRequest(const QUrl& url, double timeoutSeconds);

// Whether a finished reply failed in transport (connection, name resolution, time-out, TLS,
// cancellation, a broken transfer) rather than carrying an answer of the server, whatever its status.
bool failedInTransport(const QNetworkReply& reply);

// The HTTP status of a reply, when it got one.
std::optional<int> statusCode(const QNetworkReply& reply);

// How one GET ended: `answered` when the whole response arrived without a transport error.
struct FetchResult {
    bool answered = false;
    std::optional<int> statusCode;

    friend bool operator==(const FetchResult&, const FetchResult&) = default;
};

// One GET on a fresh manager whose body is dropped. The completion runs exactly once on the GUI
// thread, never before fetch returns; cancelling through the returned handle ends it as a
// transport failure. GUI thread.
class Fetch : public QObject {
    Q_OBJECT
public:
    static QPointer<Fetch> start(const QUrl& url, double timeoutSeconds, std::function<void(FetchResult)> completion);
    void cancel();

private:
    Fetch(std::function<void(FetchResult)> completion);
    void finish(FetchResult result);

    std::function<void(FetchResult)> completion; // GUI thread
    std::unique_ptr<QNetworkAccessManager> manager;
    QPointer<QNetworkReply> reply;
    bool finished = false;
    qint64 bodyBytes = 0;
};

} // namespace UrlSession
} // namespace halvern::app
