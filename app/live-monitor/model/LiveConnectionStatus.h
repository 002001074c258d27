#pragma once

#include <optional>
#include <string>
#include <vector>

namespace halvern {

// The colours of the live monitor's states; the views turn them into actual colours.
enum class LiveStatusTint { green, amber, red, orange, secondary, accent };

// The result of one request of the connection check.
struct ReferenceProbe {
    // The endpoint's host name, or its whole URL text when it has none.
    std::string host;
    // The request completed without a transport error, whatever its HTTP status.
    bool passed = false;
    // Milliseconds from the start of the probe to the complete response; nothing when it failed.
    std::optional<int> latency;
    // The HTTP status; nothing when the request failed.
    std::optional<int> statusCode;

    friend bool operator==(const ReferenceProbe&, const ReferenceProbe&) = default;
};

// The outcome of the connection check.
struct LiveConnectionStatus {
    enum class Kind { online, partial, idle, checking, failed };

    Kind kind = Kind::idle;
    // online: the median response time in milliseconds.
    int latency = 0;
    // online: the endpoints checked, all of which answered; partial: the endpoints that answered.
    int references = 0;
    // partial: the endpoints checked (the configured endpoints may be more or fewer than three).
    int checked = 0;

    static LiveConnectionStatus online(int latency, int references) { return {Kind::online, latency, references, 0}; }
    static LiveConnectionStatus partial(int references, int checked) { return {Kind::partial, 0, references, checked}; }
    static LiveConnectionStatus idle() { return {}; }
    static LiveConnectionStatus checking() { return {Kind::checking, 0, 0, 0}; }
    static LiveConnectionStatus failed() { return {Kind::failed, 0, 0, 0}; }

    // The status line in the interface language.
    std::string title() const;
    LiveStatusTint tint() const;

    friend bool operator==(const LiveConnectionStatus&, const LiveConnectionStatus&) = default;
};

// The status a finished check reaches with these results: online with the median latency when
// every endpoint answered, partial when some did, failed when none did (or there were none).
LiveConnectionStatus connectionStatusOf(const std::vector<ReferenceProbe>& probes);

} // namespace halvern
