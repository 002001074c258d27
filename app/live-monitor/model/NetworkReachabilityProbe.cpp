/*
 * Checks whether reference endpoints answer. probe fetches one URL with the reference timeout and
 * reports its host, whether any answer came, the elapsed milliseconds and the status code.
 * probeReferences starts all probes together and gives the results, sorted by host, to its
 * completion once the last one has reported.
 */
#include "app/live-monitor/model/NetworkReachabilityProbe.h"

#include "app/platform/url-session/UrlSession.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace halvern::NetworkReachabilityProbe {

void probe(const QUrl& url, std::function<void(ReferenceProbe)> completion) {
    QElapsedTimer started;
    started.start();
    // A URL without a host is labelled with its whole text.
    auto host = url.host().isEmpty() ? url.toString().toStdString() : url.host().toStdString();
    app::UrlSession::Fetch::start(url, referenceTimeout,
                                  [started, host = std::move(host), completion = std::move(completion)](auto result) {
                                      // Any answer counts as passed, whatever its status code;
                                      // without an answer, latency and status code stay empty.
                                      ReferenceProbe probe{host, false, std::nullopt, std::nullopt};
                                      if (result.answered) {
                                          probe.passed = true;
                                          probe.latency = static_cast<int>(started.elapsed());
                                          probe.statusCode = result.statusCode;
                                      }
                                      completion(std::move(probe));
                                  });
}

void probeReferences(const std::vector<QUrl>& urls, std::function<void(std::vector<ReferenceProbe>)> completion) {
    if (urls.empty()) {
        // An empty list is also answered later, from the event loop, so the completion never runs
        // inside this call.
        QTimer::singleShot(0, [completion = std::move(completion)] { completion({}); });
        return;
    }
    struct Collector {
        std::size_t expected = 0;
        std::vector<ReferenceProbe> results; // GUI thread
        std::function<void(std::vector<ReferenceProbe>)> completion;
    };
    // The shared collector outlives this call, because each probe's callback holds a reference to
    // it until its result arrives.
    auto collector = std::make_shared<Collector>(Collector{urls.size(), {}, std::move(completion)});
    for (const auto& url : urls) {
        probe(url, [collector](ReferenceProbe result) {
            collector->results.push_back(std::move(result));
            // Results arrive in any order; they are sorted by host only when their count reaches
            // the number of URLs, and the completion then runs once.
            if (collector->results.size() == collector->expected) {
                auto& results = collector->results;
                std::stable_sort(results.begin(), results.end(),
                                 [](const auto& a, const auto& b) { return a.host < b.host; });
                collector->completion(std::move(results));
            }
        });
    }
}

} // namespace halvern::NetworkReachabilityProbe
