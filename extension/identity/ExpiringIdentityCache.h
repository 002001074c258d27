#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

namespace halvern {

// A bounded map whose entries die after a lifetime and are evicted least recently used when the
// map is full. Times are seconds on whatever clock the caller passes (the system uptime, so that
// wall-clock changes do not matter). A plain value without a lock: one queue owns each instance.
template <typename Key, typename Value, typename Hash = std::hash<Key>, typename Equal = std::equal_to<Key>>
class ExpiringIdentityCache {
public:
    struct Entry {
        Value value;
        // Dead from this instant on.
        double expires = 0;
        // Last time the entry was stored or read.
        double accessed = 0;
    };

    explicit ExpiringIdentityCache(std::int64_t capacity) : maximum(capacity) {}

    // The live value under `key`, whose access time becomes `now`; a dead entry is removed.
    std::optional<Value> value(const Key& key, double now) {
        const auto found = entries.find(key);
        if (found == entries.end()) {
            return std::nullopt;
        }
        if (now < found->second.expires) {
            found->second.accessed = now;
            return found->second.value;
        }
        entries.erase(found);
        return std::nullopt;
    }

    void insert(Value value, const Key& key, double lifetime, double now) {
        if (maximum < 1) {
            return;
        }
        if (!entries.contains(key) && static_cast<std::int64_t>(entries.size()) >= maximum) {
            makeRoom(now);
        }
        entries.insert_or_assign(key, Entry{std::move(value), now + lifetime, now});
    }

    // Empties the cache; the capacity stays.
    void removeAll() { entries.clear(); }

    std::int64_t capacity() const { return maximum; }
    std::size_t size() const { return entries.size(); }

private:
    // A full cache drops its dead entries first, and evicts one live entry only when none died.
    void makeRoom(double now) {
        std::erase_if(entries, [now](const auto& item) { return !(now < item.second.expires); });
        if (static_cast<std::int64_t>(entries.size()) < maximum) {
            return;
        }
        auto oldest = entries.begin();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->second.accessed < oldest->second.accessed) {
                oldest = it;
            }
        }
        entries.erase(oldest);
    }

    std::unordered_map<Key, Entry, Hash, Equal> entries;
    std::int64_t maximum;
};

} // namespace halvern
