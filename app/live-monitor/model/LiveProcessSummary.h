#pragma once

#include "app/live-monitor/model/LiveProcessRate.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvern {

// One row of the busiest-process list; identified by its process's `id`.
struct LiveProcessSummary {
    LiveProcessRate process;
    // Bytes received and sent over the list's window.
    std::int64_t periodTotalBytes = 0;
    // Rates of the last 2 seconds; 0 when it had no traffic then.
    std::int64_t inboundPerSecond = 0;
    std::int64_t outboundPerSecond = 0;
    // When it was last seen in a 2-second query (seconds since 1970).
    double lastActive = 0;
    // Seen in the 2-second query of this refresh.
    bool isActive = false;

    const std::string& id() const { return process.id; }
    friend bool operator==(const LiveProcessSummary&, const LiveProcessSummary&) = default;
};

enum class LiveProcessListState {
    // No row yet while less than a full minute has been observed.
    listening,
    // No row although a full minute has been observed.
    empty,
    // The helper was not asked or gave no usable answer.
    unavailable,
    // At least one row.
    ready,
};

// Window total descending, equal totals by name, ignoring case.
void sortLiveProcessSummaries(std::vector<LiveProcessSummary>& rows);

// Whether at some position both orders name different rows and the candidate's window total is at
// least 1.15 times the displayed one's.
bool isSignificantProcessReorder(const std::vector<std::string>& candidate, const std::vector<std::string>& displayed,
                                 const std::map<std::string, const LiveProcessSummary*>& rows);

// The shown order of the busiest-process list, kept steady: rows that lost their traffic leave at
// once and free places are filled from the candidate order, but a different order replaces the shown
// one only when it was significantly better in three refreshes in a row.
class LiveProcessOrder {
public:
    static constexpr std::size_t maximumRows = 5;

    // The identifiers to show for this refresh's candidate order (at most five).
    const std::vector<std::string>& stabilized(const std::vector<std::string>& candidate,
                                               const std::map<std::string, const LiveProcessSummary*>& rows);
    void clear();

    const std::vector<std::string>& displayed() const { return displayedProcessIDs; }
    const std::optional<std::vector<std::string>>& pending() const { return pendingProcessOrder; }

private:
    std::vector<std::string> displayedProcessIDs;
    std::optional<std::vector<std::string>> pendingProcessOrder;
    int pendingProcessOrderObservations = 0;
};

} // namespace halvern
