/*
 * Keeps a table's positions grouped by the minute of their activity. Each entry of `links` sits in
 * a doubly linked list headed by its minute in the ordered map `minutes`, which also counts that
 * minute's records. add, change and erase keep these lists in step with the table through link and
 * unlink. before and oldest walk the map from its earliest minute.
 */
#include "helper/daemon/ActivityOrder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace halvern {

// For example, 125 falls in minute 2 and -1 in minute -1, not 0, because floor rounds downward;
// values beyond the int64 range clamp to its ends.
std::int64_t ActivityOrder::minuteOf(double activity) {
    // Division and rounding down keep the order of activities, so an earlier minute never holds a later
    // activity; clamping keeps it too.
    const double minute = std::floor(activity / 60);
    // Written as a negation so that NaN, which fails every comparison, also lands in the lowest
    // minute.
    if (!(minute > -9.2e18)) {
        return std::numeric_limits<std::int64_t>::min();
    }
    if (minute >= 9.2e18) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(minute);
}

void ActivityOrder::link(std::uint32_t position) {
    auto& record = links[position];
    const auto [minute, made] = minutes.try_emplace(minuteOf(record.activity));
    record.minute = minute;
    record.previous = none;
    // The record becomes the head of its minute's list, so records within one minute are in no
    // order of activity.
    record.next = minute->second.first;
    if (record.next != none) {
        links[record.next].previous = position;
    }
    minute->second.first = position;
    ++minute->second.size;
}

void ActivityOrder::unlink(std::uint32_t position) {
    const auto& record = links[position];
    if (record.previous != none) {
        links[record.previous].next = record.next;
    } else {
        record.minute->second.first = record.next;
    }
    if (record.next != none) {
        links[record.next].previous = record.previous;
    }
    if (--record.minute->second.size == 0) {
        minutes.erase(record.minute);
    }
}

void ActivityOrder::add(double activity) {
    links.push_back(Link{activity, {}, none, none});
    link(static_cast<std::uint32_t>(links.size() - 1));
}

void ActivityOrder::change(std::uint32_t position, double activity) {
    auto& record = links[position];
    record.activity = activity;
    // Only a move to another minute relinks: 61 changed to 119 stays in minute 1 and just updates
    // the activity.
    if (record.minute->first != minuteOf(activity)) {
        unlink(position);
        link(position);
    }
}

void ActivityOrder::erase(std::uint32_t position) {
    unlink(position);
    const auto last = static_cast<std::uint32_t>(links.size() - 1);
    // The last record is copied into the freed position, minute iterator included, then its
    // neighbours or its minute's head are pointed at that position; the table moves its last
    // record the same way.
    if (position != last) {
        auto& moved = links[position];
        moved = links[last];
        if (moved.previous != none) {
            links[moved.previous].next = position;
        } else {
            moved.minute->second.first = position;
        }
        if (moved.next != none) {
            links[moved.next].previous = position;
        }
    }
    links.pop_back();
}

void ActivityOrder::clear() {
    links.clear();
    minutes.clear();
}

std::vector<std::uint32_t> ActivityOrder::before(double time) const {
    std::vector<std::uint32_t> found;
    const auto last = minuteOf(time);
    // The map is ascending. Time 150 is minute 2: minutes up to 1 are taken whole, and of minute 2
    // only records under 150.
    for (auto minute = minutes.begin(); minute != minutes.end() && minute->first <= last; ++minute) {
        // Every record of an earlier minute is older; those of the time's own minute are compared.
        const bool whole = minute->first < last;
        forEachIn(minute->second, [&](std::uint32_t position) {
            if (whole || links[position].activity < time) {
                found.push_back(position);
            }
        });
    }
    return found;
}

std::vector<std::uint32_t> ActivityOrder::oldest(std::size_t count) const {
    std::vector<std::uint32_t> found;
    // Clamping to the record count stops the loop before the map's end, since minute sizes sum to
    // that count.
    count = std::min(count, links.size());
    found.reserve(count);
    for (auto minute = minutes.begin(); found.size() < count; ++minute) {
        const std::size_t wanted = count - found.size();
        if (minute->second.size <= wanted) {
            forEachIn(minute->second, [&](std::uint32_t position) { found.push_back(position); });
            continue;
        }
        // Part of this minute: its oldest records.
        std::vector<std::pair<double, std::uint32_t>> candidates;
        candidates.reserve(minute->second.size);
        forEachIn(minute->second, [&](std::uint32_t position) {
            candidates.emplace_back(links[position].activity, position);
        });
        const auto boundary = candidates.begin() + static_cast<std::ptrdiff_t>(wanted);
        // This leaves the `wanted` smallest activities before the boundary, unsorted; once they
        // are taken, found reaches count and the loop ends.
        std::nth_element(candidates.begin(), boundary, candidates.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto candidate = candidates.begin(); candidate != boundary; ++candidate) {
            found.push_back(candidate->second);
        }
    }
    return found;
}

} // namespace halvern
