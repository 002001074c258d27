/*
 * Orders the busiest-process rows and keeps their displayed order steady across refreshes.
 * sortLiveProcessSummaries produces a candidate order, and LiveProcessOrder::stabilized merges
 * that candidate into the order it keeps. It drops ids that have no row, fills free places up to
 * five, and adopts the candidate only after isSignificantProcessReorder has held for that same
 * candidate on three consecutive calls.
 */
#include "app/live-monitor/model/LiveProcessSummary.h"

#include <QString>

#include <algorithm>

namespace halvern {

void sortLiveProcessSummaries(std::vector<LiveProcessSummary>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        if (a.periodTotalBytes != b.periodTotalBytes) {
            return a.periodTotalBytes > b.periodTotalBytes;
        }
        // Equal totals fall back to a locale-aware comparison of the case-folded names, so ties
        // get a fixed order instead of flipping between refreshes.
        return QString::localeAwareCompare(QString::fromStdString(a.process.name).toCaseFolded(),
                                           QString::fromStdString(b.process.name).toCaseFolded())
               < 0;
    });
}

bool isSignificantProcessReorder(const std::vector<std::string>& candidate, const std::vector<std::string>& displayed,
                                 const std::map<std::string, const LiveProcessSummary*>& rows) {
    // Only the positions both orders share are compared, and a position with an id missing from
    // rows never counts. Example: against a displayed total of 100, a candidate of 115 at that
    // position is significant and 114 is not.
    for (std::size_t i = 0; i < candidate.size() && i < displayed.size(); ++i) {
        if (candidate[i] == displayed[i]) {
            continue;
        }
        const auto proposed = rows.find(candidate[i]);
        const auto shown = rows.find(displayed[i]);
        if (proposed != rows.end() && shown != rows.end()
            && static_cast<double>(proposed->second->periodTotalBytes)
                   >= 1.15 * static_cast<double>(shown->second->periodTotalBytes)) {
            return true;
        }
    }
    return false;
}

const std::vector<std::string>& LiveProcessOrder::stabilized(const std::vector<std::string>& candidate,
                                                             const std::map<std::string, const LiveProcessSummary*>& rows) {
    // Ids with no row this refresh leave at once, without waiting for three observations.
    std::erase_if(displayedProcessIDs, [&](const auto& id) { return !rows.contains(id); });
    // Free places are filled in candidate order, up to five rows, and an id already shown is never
    // added twice.
    if (displayedProcessIDs.size() < candidate.size()) {
        for (const auto& id : candidate) {
            if (displayedProcessIDs.size() >= maximumRows) {
                break;
            }
            if (std::find(displayedProcessIDs.begin(), displayedProcessIDs.end(), id) == displayedProcessIDs.end()) {
                displayedProcessIDs.push_back(id);
            }
        }
    }
    if (displayedProcessIDs == candidate) {
        pendingProcessOrder.reset();
        pendingProcessOrderObservations = 0;
    } else if (isSignificantProcessReorder(candidate, displayedProcessIDs, rows)) {
        if (pendingProcessOrder == candidate) {
            // The first significant sighting sets the count to 1, so the candidate replaces the
            // shown order on its third sighting in a row. A matching order, an insignificant
            // difference or a different candidate resets the count.
            if (++pendingProcessOrderObservations > 2) {
                displayedProcessIDs = candidate;
                pendingProcessOrder.reset();
                pendingProcessOrderObservations = 0;
            }
        } else {
            pendingProcessOrder = candidate;
            pendingProcessOrderObservations = 1;
        }
    } else {
        pendingProcessOrder.reset();
        pendingProcessOrderObservations = 0;
    }
    return displayedProcessIDs;
}

void LiveProcessOrder::clear() {
    displayedProcessIDs.clear();
    pendingProcessOrder.reset();
    pendingProcessOrderObservations = 0;
}

} // namespace halvern
