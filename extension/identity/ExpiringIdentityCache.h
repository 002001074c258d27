#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <unordered_map>

namespace halvern {

// A bounded map whose entries die after a lifetime and are evicted least recently used when the
// map is full. Times are seconds on whatever clock the caller passes (the system uptime, so that
// wall-clock changes do not matter, and readings never go back). A plain value without a lock: one
// queue owns each instance.
//
// Each entry is also indexed by its expiry and by its last use, so that a full cache finds its dead
// entries and its least recently used one without walking the map: an insert costs the same with
// thousands of entries as with a few, however long the cache has been full.
template <typename Key, typename Value, typename Hash = std::hash<Key>, typename Equal = std::equal_to<Key>>
class ExpiringIdentityCache {
public:
    explicit ExpiringIdentityCache(std::int64_t capacity) : maximum(capacity) {}
    // The indexes point into the map's nodes: a copy would point into the original's.
    ExpiringIdentityCache(const ExpiringIdentityCache&) = delete;
    ExpiringIdentityCache& operator=(const ExpiringIdentityCache&) = delete;

    // Told of every key whose value leaves the cache or is replaced, for whoever mirrors what it holds;
    // called by the queue that owns the cache, within the call that removes it.
    void observeForgetting(std::function<void(const Key&)> observer) { forgotten = std::move(observer); }

    // The live value under `key`, which becomes the most recently used; a dead entry is removed.
    std::optional<Value> value(const Key& key, double now) {
        if (const Value* found = find(key, now)) {
            return *found;
        }
        return std::nullopt;
    }

    // The same, in place: valid until the next insert or removal.
    Value* find(const Key& key, double now) {
        const auto found = entries.find(key);
        if (found == entries.end()) {
            return nullptr;
        }
        if (now < found->second.expires->first) {
            recency.splice(recency.end(), recency, found->second.used);
            return &found->second.value;
        }
        remove(found);
        return nullptr;
    }

    // The instant the entry under `key` dies (or died); none without an entry. Not a use.
    std::optional<double> expiry(const Key& key) const {
        const auto found = entries.find(key);
        if (found == entries.end()) {
            return std::nullopt;
        }
        return found->second.expires->first;
    }

    void insert(Value value, const Key& key, double lifetime, double now) {
        if (maximum < 1) {
            return;
        }
        auto found = entries.find(key);
        if (found == entries.end()) {
            if (static_cast<std::int64_t>(entries.size()) >= maximum) {
                makeRoom(now);
            }
            found = entries.emplace(key, Entry{std::move(value), {}, {}}).first;
            const Key* stored = &found->first; // a node's key stays where it is until the node goes
            found->second.expires = expiries.emplace(now + lifetime, stored);
            found->second.used = recency.insert(recency.end(), stored);
            return;
        }
        tell(found->first);
        found->second.value = std::move(value);
        expiries.erase(found->second.expires);
        found->second.expires = expiries.emplace(now + lifetime, &found->first);
        recency.splice(recency.end(), recency, found->second.used);
    }

    // Empties the cache; the capacity stays.
    void removeAll() {
        for (const auto& [key, entry] : entries) {
            tell(key);
        }
        entries.clear();
        expiries.clear();
        recency.clear();
    }

    std::int64_t capacity() const { return maximum; }
    std::size_t size() const { return entries.size(); }

private:
    using Expiries = std::multimap<double, const Key*>; // by the instant an entry dies
    using Recency = std::list<const Key*>;              // least recently used first
    struct Entry {
        Value value;
        typename Expiries::iterator expires;
        typename Recency::iterator used;
    };
    using Entries = std::unordered_map<Key, Entry, Hash, Equal>;

    void tell(const Key& key) const {
        if (forgotten) {
            forgotten(key);
        }
    }

    void remove(typename Entries::iterator entry) {
        tell(entry->first);
        expiries.erase(entry->second.expires);
        recency.erase(entry->second.used);
        entries.erase(entry);
    }

    // A full cache drops its dead entries first, and evicts one live entry only when none died.
    void makeRoom(double now) {
        while (!expiries.empty() && !(now < expiries.begin()->first)) {
            remove(entries.find(*expiries.begin()->second));
        }
        if (static_cast<std::int64_t>(entries.size()) < maximum) {
            return;
        }
        remove(entries.find(*recency.front()));
    }

    Entries entries;
    Expiries expiries;
    Recency recency;
    std::int64_t maximum;
    std::function<void(const Key&)> forgotten;
};

} // namespace halvern
