/*
 * Turns the live monitor's settings into the addresses it calls: the reference endpoints of the
 * connection check, and the speed-test service's base with its download and upload targets. A
 * configured value replaces the default only when it has the expected type. Every text then passes
 * usableURL, so entries that are not http or https URLs with a host drop out. withPath builds the
 * request addresses from the base and keeps any path prefix the base already has.
 */
#include "app/live-monitor/model/LiveMonitorEndpoints.h"

#include "app/platform/settings/Settings.h"

#include <QUrlQuery>
#include <QUuid>

namespace halvern::LiveMonitorEndpoints {
namespace {

// Strict parsing rejects malformed texts. The scheme is compared in lower case, so "HTTPS" passes
// too. A text with no host gives nothing, which is how an empty setting turns a feature off.
std::optional<QUrl> usableURL(const std::string& text) {
    const auto url = QUrl(QString::fromStdString(text), QUrl::StrictMode);
    const auto scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != "https" && scheme != "http") || url.host().isEmpty()) {
        return std::nullopt;
    }
    return url;
}

// The base address with `path` appended to its own path.
QUrl withPath(const QUrl& base, const QString& path) {
    auto url = base;
    auto basePath = base.path();
    // Trailing slashes are chopped so the joined path has a single slash: a base path "/base//"
    // and a path "/__down" give "/base/__down", and an empty base path gives "/__down".
    while (basePath.endsWith('/')) {
        basePath.chop(1);
    }
    url.setPath(basePath + path);
    // Any query or fragment of the base is cleared, so only the request's own query follows the
    // path.
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

} // namespace

const std::vector<std::string>& defaultReferenceURLs() {
    static const std::vector<std::string> urls{
        "https://captive.apple.com/hotspot-detect.html",
        "https://www.google.com/generate_204",
        "https://ya.ru/",
    };
    return urls;
}

std::vector<QUrl> referenceURLs(const app::Settings& settings) {
    std::vector<std::string> texts = defaultReferenceURLs();
    // Only an array replaces the defaults, and an empty array leaves no URL, which turns the check
    // off. Entries that are not text are skipped, and a value of any other type keeps the
    // defaults.
    if (const auto value = settings.object(referenceURLsKey); value && value->array()) {
        texts.clear();
        for (const auto& entry : *value->array()) {
            if (entry.text()) {
                texts.push_back(*entry.text());
            }
        }
    }
    std::vector<QUrl> urls;
    for (const auto& text : texts) {
        if (auto url = usableURL(text)) {
            urls.push_back(std::move(*url));
        }
    }
    return urls;
}

std::optional<QUrl> speedTestBaseURL(const app::Settings& settings) {
    // An absent key falls back to the default base; a present but unusable text gives nothing.
    return usableURL(settings.string(speedTestBaseURLKey).value_or(defaultSpeedTestBaseURL));
}

std::string speedTestServiceName(const QUrl& base) {
    // Hosts are compared, so a configured base on the default host with a different path still
    // gets the default service's name.
    if (base.host() == QUrl(defaultSpeedTestBaseURL).host()) {
        return "Cloudflare";
    }
    return base.host().toStdString();
}

QUrl downloadURL(const QUrl& base, std::int64_t bytes, std::optional<int> stream) {
    auto url = withPath(base, "/__down");
    QUrlQuery query;
    query.addQueryItem("bytes", QString::number(bytes));
    if (stream) {
        query.addQueryItem("stream", QString::number(*stream));
    }
    // A fresh nonce keeps every request out of any cache on the way.
    query.addQueryItem("nonce", QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    url.setQuery(query);
    return url;
}

QUrl uploadURL(const QUrl& base) {
    return withPath(base, "/__up");
}

} // namespace halvern::LiveMonitorEndpoints
