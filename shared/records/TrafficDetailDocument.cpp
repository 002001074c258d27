/*
 * Keeps a detail document in line with its history policy. apply installs a valid policy, clears
 * host names when domains are no longer recorded, and then prunes. prune ages out old records and
 * caps the count. clearHostnames strips names and folds records that then collide. Clearing runs
 * before pruning, so merged records count only once against the cap.
 */
#include "shared/records/TrafficDetailDocument.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace halvern {
namespace {

constexpr double secondsPerDay = 86'400.0;

// A NaN sorts as the oldest time, so the order stays a strict weak ordering.
double sortableTime(double time) {
    return std::isnan(time) ? -std::numeric_limits<double>::infinity() : time;
}

} // namespace

void TrafficDetailDocument::apply(const TrafficHistoryPolicy& newPolicy, double now) {
    if (!newPolicy.isValid()) {
        return;
    }
    // The policy is stored before pruning because prune reads policy.retentionDays.
    policy = newPolicy;
    if (!policy.recordsDomains) {
        clearHostnames(now);
    }
    prune(maximumRecordCount, now);
}

void TrafficDetailDocument::prune(std::size_t maximumRecords, double now) {
    // With 7 days and now at 1,000,000, the cutoff is 1,000,000 − 604,800 = 395,200, so a record
    // last active at 395,199 is dropped. A NaN lastActivity compares false and survives this pass.
    const double cutoff = now - static_cast<double>(policy.retentionDays) * secondsPerDay;
    std::erase_if(records,
                  [cutoff](const TrafficDetailRecord& record) { return record.lastActivity < cutoff; });
    if (records.size() <= maximumRecords) {
        return;
    }
    // Sorting latest first makes resize keep the newest records.
    std::stable_sort(records.begin(), records.end(),
                     [](const TrafficDetailRecord& a, const TrafficDetailRecord& b) {
                         return sortableTime(a.lastActivity) > sortableTime(b.lastActivity);
                     });
    records.resize(maximumRecords);
}

void TrafficDetailDocument::clearHostnames(double now) {
    domainClearedAt = now;
    std::vector<TrafficDetailRecord> merged;
    merged.reserve(records.size());
    std::unordered_map<TrafficDetailKey, std::size_t> positions;
    positions.reserve(records.size());
    for (auto& record : records) {
        record.connection.hostname.reset();
        // The key is taken after the name is reset, so records that differ only by host name
        // collide here. The first of them keeps its slot in merged and absorbs the others' counts.
        const auto [found, inserted] = positions.try_emplace(record.key(), merged.size());
        if (inserted) {
            merged.push_back(std::move(record));
        } else {
            merged[found->second].count(record.inbound, record.outbound, record.lastActivity);
        }
    }
    records = std::move(merged);
}

} // namespace halvern
