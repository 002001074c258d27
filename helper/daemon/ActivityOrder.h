#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace halvern {

// The records of a table (a vector whose last record takes the place of one removed) kept in the order of
// their last activity, by the minute it falls in: the records older than a time, or the oldest few, are found
// by looking at the oldest minutes only, so that pruning a table at its limit costs what it removes, not what
// it holds. Records of earlier minutes are always older; within a minute, records are compared one by one.
//
// The table tells it of every record it adds, every change of a record's activity and every removal, with the
// positions it uses. A plain value without a lock, kept with its table.
class ActivityOrder {
public:
    // The record added at the end of the table.
    void add(double activity);
    // The record at `position` has a new activity.
    void change(std::uint32_t position, double activity);
    // The record at `position` goes, and the table's last record takes its place.
    void erase(std::uint32_t position);
    void clear();
    std::size_t size() const { return links.size(); }

    // The positions of the records whose activity lies before `time`.
    std::vector<std::uint32_t> before(double time) const;
    // The positions of the `count` records of oldest activity (of records of equal activity, any).
    std::vector<std::uint32_t> oldest(std::size_t count) const;

private:
    static constexpr std::uint32_t none = UINT32_MAX;
    struct Minute {
        // The first of the minute's records, linked through their `next`.
        std::uint32_t first = none;
        std::uint32_t size = 0;
    };
    using Minutes = std::map<std::int64_t, Minute>;
    struct Link {
        double activity = 0;
        Minutes::iterator minute;
        std::uint32_t previous = none;
        std::uint32_t next = none;
    };

    // The minute an activity falls in: the order of minutes is that of activity, rounding included.
    static std::int64_t minuteOf(double activity);
    void link(std::uint32_t position);
    void unlink(std::uint32_t position);
    template <typename Visit>
    void forEachIn(const Minute& minute, const Visit& visit) const {
        for (auto position = minute.first; position != none; position = links[position].next) {
            visit(position);
        }
    }

    std::vector<Link> links;
    Minutes minutes;
};

} // namespace halvern
