#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

namespace halvern {

// The accounting events of about the last minute, in the order recorded, kept batch by batch with
// each batch's earliest and latest time, so that expiring them looks only into the batches that
// hold something due: at a busy machine's rate the minute holds a million events.
//
// A plain value without a lock: the daemon keeps it on its ledger queue.
class LiveEvents {
public:
    // An event's identifier and source are those of its ledger key, whose metadata the ledger keeps.
    struct Event {
        double timestamp = 0;
        std::uint32_t metadata = 0;
        std::int64_t inbound = 0;
        std::int64_t outbound = 0;
    };

    // The events added from now on are one batch.
    void beginBatch() { batches.emplace_back(); }

    void add(const Event& event) {
        if (batches.empty()) {
            beginBatch();
        }
        auto& batch = batches.back();
        batch.earliest = std::min(batch.earliest, event.timestamp);
        batch.latest = std::max(batch.latest, event.timestamp);
        batch.events.push_back(event);
    }

    // Drops every event earlier than `oldest`; the others keep their order.
    void dropBefore(double oldest) {
        for (auto batch = batches.begin(); batch != batches.end();) {
            if (batch->events.empty() || batch->latest < oldest) {
                batch = batches.erase(batch);
                continue;
            }
            if (batch->earliest < oldest) {
                std::erase_if(batch->events,
                              [oldest](const Event& event) { return event.timestamp < oldest; });
                batch->earliest = std::numeric_limits<double>::infinity();
                for (const auto& event : batch->events) {
                    batch->earliest = std::min(batch->earliest, event.timestamp);
                }
            }
            ++batch;
        }
    }

    void clear() { batches.clear(); }

    // The ledger's metadata indices changed: the event of index i now names index `indices[i]`.
    void renumberMetadata(const std::vector<std::uint32_t>& indices) {
        for (auto& batch : batches) {
            for (auto& event : batch.events) {
                event.metadata = indices[event.metadata];
            }
        }
    }

    template <typename Visit>
    void forEach(Visit&& visit) const {
        for (const auto& batch : batches) {
            for (const auto& event : batch.events) {
                visit(event);
            }
        }
    }

private:
    struct Batch {
        double earliest = std::numeric_limits<double>::infinity();
        double latest = -std::numeric_limits<double>::infinity();
        std::vector<Event> events;
    };
    std::deque<Batch> batches;
};

} // namespace halvern
