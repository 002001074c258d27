#include "helper/daemon/FlatIndex.h"

#include <algorithm>
#include <utility>

namespace halvern {

void FlatIndex::insert(std::uint64_t hash, std::uint32_t position) {
    // At most three quarters full, so that probes stay short.
    if ((count + 1) * 4 > slots.size() * 3) {
        grow();
    }
    std::size_t i = hash & mask();
    while (slots[i].position != 0) {
        i = (i + 1) & mask();
    }
    slots[i] = Slot{hash, position + 1};
    ++count;
}

std::size_t FlatIndex::slotOf(std::uint64_t hash, std::uint32_t position) const {
    for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
        if (slots[i].position == position + 1) {
            return i;
        }
    }
}

void FlatIndex::erase(std::uint64_t hash, std::uint32_t position) {
    std::size_t hole = slotOf(hash, position);
    slots[hole] = Slot{};
    --count;
    // Shift back the slots after the hole that would no longer be found past it.
    for (std::size_t next = (hole + 1) & mask(); slots[next].position != 0; next = (next + 1) & mask()) {
        const std::size_t home = slots[next].hash & mask();
        // The slot may move into the hole when its home lies cyclically outside (hole, next].
        const bool reachable = hole <= next ? (home <= hole || home > next) : (home <= hole && home > next);
        if (reachable) {
            slots[hole] = std::exchange(slots[next], Slot{});
            hole = next;
        }
    }
}

void FlatIndex::move(std::uint64_t hash, std::uint32_t from, std::uint32_t to) {
    slots[slotOf(hash, from)].position = to + 1;
}

void FlatIndex::clear() {
    slots.clear();
    count = 0;
}

void FlatIndex::removeAll() {
    std::fill(slots.begin(), slots.end(), Slot{});
    count = 0;
}

void FlatIndex::grow() {
    std::vector<Slot> old(std::move(slots));
    slots.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    count = 0;
    for (const auto& slot : old) {
        if (slot.position != 0) {
            insert(slot.hash, slot.position - 1);
        }
    }
}

} // namespace halvern
