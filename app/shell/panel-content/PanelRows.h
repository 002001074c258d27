#pragma once

#include "app/catalogue/MonitoredApplication.h"
#include "app/coordination/coordinator/TrafficByteTotals.h"
#include "app/coordination/coordinator/TrafficHeaderMode.h"
#include "app/localization/HalvernLanguage.h"
#include "app/shell/panel-content/ApplicationDisplayOptions.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace halvern {

// What the panel's list shows of the coordinator's rows, worked out anew at each refresh. Pure
// functions; every sum of counts from the helper saturates.

// The count a header mode shows of one identifier's totals: both directions, inbound or outbound.
std::int64_t displayedBytes(const TrafficByteTotals& totals, TrafficHeaderMode mode);

// Each identifier's count under the mode.
std::map<std::string, std::int64_t> displayedBytesByIdentifier(
    const std::map<std::string, TrafficByteTotals>& trafficByApplication, TrafficHeaderMode mode);

// Whether the list keeps a row at all: it had traffic in the period, the user blocked it, or the user
// added it. A blocked application soon has no traffic, and it must stay listed so that it can be allowed
// again; an added one is listed at once, so that it can be blocked before it sends.
bool isListed(const MonitoredApplication& row);

// The rows to show, in the order to show them: listed rows, without the uninstalled ones while they
// are hidden, only the blocked ones in the blocked view; by traffic (more first, then by name) or by
// name, comparing display names in `language` without case; rows that compare equal keep their order.
std::vector<MonitoredApplication> visibleApplications(const std::vector<MonitoredApplication>& rows,
                                                      const ApplicationDisplayOptions& options,
                                                      HalvernLanguage language);

// The largest count among `rows`, never below 1 (every row's bar is scaled against it).
std::int64_t maximumDisplayedBytes(const std::vector<MonitoredApplication>& rows,
                                   const std::map<std::string, std::int64_t>& displayed);

// How many rows the hiding of uninstalled applications takes out of the current view.
int hiddenUninstalledCount(const std::vector<MonitoredApplication>& rows, ApplicationListView view);

// The header's figure: masked in private mode, a dash while loading, else the byte count of the mode.
std::string trafficTotalText(const TrafficByteTotals& totals, TrafficHeaderMode mode, bool loading, bool privateMode);

// The title of a header mode, in the interface language.
std::string title(TrafficHeaderMode mode);

} // namespace halvern
