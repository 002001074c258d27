#pragma once

#include "app/live-monitor/model/LiveConnectionStatus.h"

#include <QUrl>

#include <functional>
#include <vector>

namespace halvern::NetworkReachabilityProbe {

// Seconds a reference request may go without progress.
inline constexpr double referenceTimeout = 4.0;

// One GET on a session of its own, timed from its start to the whole response. The completion runs
// once on the GUI thread, never before the call returns. GUI thread.
void probe(const QUrl& url, std::function<void(ReferenceProbe)> completion);

// Every URL probed at the same time; the completion receives one result per URL, sorted by host,
// once all have finished. GUI thread.
void probeReferences(const std::vector<QUrl>& urls, std::function<void(std::vector<ReferenceProbe>)> completion);

} // namespace halvern::NetworkReachabilityProbe
