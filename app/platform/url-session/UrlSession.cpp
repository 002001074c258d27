#include "app/platform/url-session/UrlSession.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QTimer>

#include <cmath>

namespace halvern::app::UrlSession {

namespace {

// A cookie jar that keeps nothing and offers nothing.
class NoCookies : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

} // namespace

std::unique_ptr<QNetworkAccessManager> makeEphemeral(QObject* parent) {
    auto manager = std::make_unique<QNetworkAccessManager>(parent);
    manager->setCookieJar(new NoCookies(manager.get()));
    manager->setCache(nullptr);
    return manager;
}

QNetworkRequest makeRequest(const QUrl& url, double timeoutSeconds) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setRawHeader("Cache-Control", "no-cache");
    const double milliseconds = std::isfinite(timeoutSeconds) ? std::clamp(timeoutSeconds * 1000.0, 1.0, 86'400'000.0)
                                                               : 86'400'000.0;
    request.setTransferTimeout(static_cast<int>(milliseconds));
    return request;
}

std::optional<int> statusCode(const QNetworkReply& reply) {
    const auto status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        return std::nullopt;
    }
    return status.toInt();
}

bool failedInTransport(const QNetworkReply& reply) {
    const auto error = reply.error();
    if (error == QNetworkReply::NoError) {
        return false;
    }
    // Content errors (2xx codes of QNetworkReply) and server errors (4xx codes) are HTTP statuses
    // the server sent; everything else never got a whole answer.
    const bool httpStatusError = (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
                                 || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
    return !(httpStatusError && statusCode(reply));
}

Fetch::Fetch(std::function<void(FetchResult)> completion) : completion(std::move(completion)) {}

QPointer<Fetch> Fetch::start(const QUrl& url, double timeoutSeconds, std::function<void(FetchResult)> completion) {
    auto* fetch = new Fetch(std::move(completion));
    fetch->manager = makeEphemeral();
    fetch->reply = fetch->manager->get(makeRequest(url, timeoutSeconds));
    QObject::connect(fetch->reply, &QNetworkReply::readyRead, fetch, [fetch] {
        // The body is not needed: drop it as it comes.
        if (fetch->reply) {
            fetch->bodyBytes += fetch->reply->skip(fetch->reply->bytesAvailable());
        }
    });
    QObject::connect(fetch->reply, &QNetworkReply::finished, fetch, [fetch] {
        auto& reply = *fetch->reply;
        fetch->bodyBytes += reply.skip(reply.bytesAvailable());
        // A connection closed before the announced body was whole can end without an error.
        const auto announced = reply.header(QNetworkRequest::ContentLengthHeader);
        if (failedInTransport(reply) || (announced.isValid() && fetch->bodyBytes < announced.toLongLong())) {
            fetch->finish({});
        } else {
            fetch->finish({true, statusCode(reply)});
        }
    });
    return fetch;
}

void Fetch::cancel() {
    if (reply && !finished) {
        // abort() emits finished at once, which ends the fetch as a transport failure.
        reply->abort();
    }
}

void Fetch::finish(FetchResult result) {
    if (finished) {
        return;
    }
    finished = true;
    if (reply) {
        reply->disconnect(this);
        reply->deleteLater();
    }
    // Queued, so that the completion never runs inside start or cancel.
    QTimer::singleShot(0, this, [this, result] {
        auto call = std::move(completion);
        deleteLater();
        call(result);
    });
}

} // namespace halvern::app::UrlSession
