#pragma once

#include "app/catalogue/MonitoredApplication.h"
#include "shared/records/TrafficDetailTotals.h"
#include "shared/records/TrafficDetailsReply.h"
#include "shared/records/TrafficHistoryPolicy.h"
#include "shared/records/TrafficNetworkScope.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern {

// One row of the inspector's sources: the bytes one attribution source moved for the application.
struct InspectorSource {
    enum class Kind { application, related, service, unknown, historical };

    // The grouping key of the source's evidence, or "unrecorded" for the bytes no source covers.
    std::string id;
    // The raw name; the page shows its display name.
    std::string name;
    // Why the source is counted here, in the interface language of the moment the row was made.
    std::string explanation;
    Kind kind = Kind::historical;
    TrafficDetailTotals totals;
    std::optional<std::string> path;

    friend bool operator==(const InspectorSource&, const InspectorSource&) = default;
};

std::string_view toText(InspectorSource::Kind kind);
std::optional<InspectorSource::Kind> inspectorSourceKindFromText(std::string_view text);

// One server the application talked to in one network scope.
struct InspectorDestination {
    // The scope's text, ":" and the host name.
    std::string id;
    std::string hostname;
    TrafficNetworkScope scope = TrafficNetworkScope::unknown;
    TrafficDetailTotals totals;
    // Seconds since 1970 of the latest transfer.
    double lastActivity = 0;

    friend bool operator==(const InspectorDestination&, const InspectorDestination&) = default;
};

// One launch of a process that moved bytes for the application.
struct InspectorProcess {
    // Process, generation, owner, owner generation and signing identifier, joined by ":".
    std::string id;
    std::uint32_t processID = 0;
    std::optional<std::uint32_t> ownerProcessID;
    std::string name;
    std::optional<std::string> path;
    TrafficDetailTotals totals;
    double lastActivity = 0;

    friend bool operator==(const InspectorProcess&, const InspectorProcess&) = default;
};

// Everything the inspector shows of one accepted details reply.
struct InspectorDetails {
    TrafficDetailTotals totals;
    TrafficDetailTotals live;
    TrafficHistoryPolicy policy;
    // Seconds since 1970.
    double sampledAt = 0;
    std::vector<InspectorSource> sources;
    std::map<TrafficNetworkScope, TrafficDetailTotals> scopes;
    TrafficDetailTotals uncoveredConnections;
    std::vector<InspectorDestination> destinations;
    std::vector<InspectorProcess> processes;

    friend bool operator==(const InspectorDetails&, const InspectorDetails&) = default;
};

// The reply as the inspected application's rows. `baseline` holds, per identifier, the bytes its first
// minute already held when the traffic session began (empty outside a session). Every sum over the
// helper's counts saturates; fixed texts are made in the current interface language.
InspectorDetails inspectorDetails(const TrafficDetailsReply& reply, const MonitoredApplication& application,
                                  const std::map<std::string, TrafficDetailTotals>& baseline);

// The path to keep for a row when another path turns up: a present one over an absent one, a file
// over an application bundle, else the smaller in text order.
std::optional<std::string> preferredApplicationPath(const std::optional<std::string>& current,
                                                    const std::optional<std::string>& candidate);

} // namespace halvern
