#pragma once

#include <QString>
#include <QUrl>

#include <optional>
#include <string>
#include <vector>

namespace halvern::app {
class Settings;
}

namespace halvern {

// The public services the live monitor calls, as the standard defaults configure them. Absent
// keys (or values of another type) give the documented defaults; an empty value turns the feature
// off; an entry from which no http or https URL with a host can be made is left out.
namespace LiveMonitorEndpoints {

// An array of URL texts: the reference endpoints of the connection check.
inline constexpr const char* referenceURLsKey = "halvern.liveMonitor.referenceURLs";
// A URL text: the base address of the speed-test service.
inline constexpr const char* speedTestBaseURLKey = "halvern.liveMonitor.speedTestBaseURL";

// A captive-portal detection page, an empty-response endpoint and a search engine's home page.
const std::vector<std::string>& defaultReferenceURLs();
inline constexpr const char* defaultSpeedTestBaseURL = "https://speed.cloudflare.com";

// The reference endpoints to check; empty when the check is off.
std::vector<QUrl> referenceURLs(const app::Settings& settings);
// The speed-test service's base address; nothing when the speed test is off.
std::optional<QUrl> speedTestBaseURL(const app::Settings& settings);

// The name the texts give the speed-test service: "Cloudflare" for the default service, the host
// name of any other.
std::string speedTestServiceName(const QUrl& base);

// The service's requests: a download of `bytes` (with the stream index when there is one) and the
// upload target.
QUrl downloadURL(const QUrl& base, std::int64_t bytes, std::optional<int> stream);
QUrl uploadURL(const QUrl& base);

} // namespace LiveMonitorEndpoints
} // namespace halvern
