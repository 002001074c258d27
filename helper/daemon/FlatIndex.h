#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace halvern {

// An open-addressing index from 64-bit hashes to the positions of items kept elsewhere (a vector),
// whose equality the caller tells. One probe of one contiguous array finds an item, where a node
// table takes several scattered reads: recording looks items up for every event.
class FlatIndex {
public:
    // The position of the item with this hash that `matches`, or none.
    template <typename Matches>
    std::optional<std::uint32_t> find(std::uint64_t hash, const Matches& matches) const {
        if (slots.empty()) {
            return std::nullopt;
        }
        for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
            const auto& slot = slots[i];
            if (slot.position == 0) {
                return std::nullopt;
            }
            if (slot.hash == hash && matches(slot.position - 1)) {
                return slot.position - 1;
            }
        }
    }

    void insert(std::uint64_t hash, std::uint32_t position);
    // Forgets the item at `position`, whose hash is `hash`.
    void erase(std::uint64_t hash, std::uint32_t position);
    // The item at `from` moved to `to`.
    void move(std::uint64_t hash, std::uint32_t from, std::uint32_t to);
    void clear();
    // Forgets every item but keeps the room, for an index about to be filled again.
    void removeAll();
    std::size_t size() const { return count; }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t position = 0; // the item's position plus one; 0 marks an empty slot
    };

    std::size_t mask() const { return slots.size() - 1; }
    std::size_t slotOf(std::uint64_t hash, std::uint32_t position) const;
    void grow();

    std::vector<Slot> slots;
    std::size_t count = 0;
};

} // namespace halvern
