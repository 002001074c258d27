#include "helper/daemon/TrafficDetailRecords.h"

#include "helper/daemon/KeyHashing.h"
#include "helper/daemon/TrafficLedger.h"
#include "foundation/Record.h"
#include "foundation/Saturating.h"
#include "foundation/Text.h"

#include <algorithm>

namespace halvern {
namespace {

std::uint64_t optionalNumber(const std::optional<std::uint32_t>& value) {
    return value ? (std::uint64_t{1} << 32) | *value : 0;
}

std::optional<std::uint32_t> numberOf(std::uint64_t stored) {
    return stored == 0 ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(stored));
}

void addCounts(TrafficDetailRecords::Counts& counts, std::int64_t inbound, std::int64_t outbound,
               double activity) {
    counts.inbound = saturatingAdd(counts.inbound, inbound);
    counts.outbound = saturatingAdd(counts.outbound, outbound);
    if (activity > counts.lastActivity) {
        counts.lastActivity = activity;
    }
}

} // namespace

template <typename Value>
template <typename Probe>
std::optional<std::uint32_t> TrafficDetailRecords::Pool<Value>::find(std::uint64_t hash,
                                                                     const Probe& probe) const {
    return byHash.find(hash, [&](std::uint32_t index) { return probe(slots[index].value); });
}

template <typename Value>
template <typename Probe, typename Make>
std::uint32_t TrafficDetailRecords::Pool<Value>::acquire(std::uint64_t hash, const Probe& probe,
                                                         const Make& make) {
    auto index = find(hash, probe);
    if (!index) {
        if (unused.empty()) {
            index = static_cast<std::uint32_t>(slots.size());
            slots.emplace_back();
        } else {
            index = unused.back();
            unused.pop_back();
        }
        slots[*index].value = make();
        slots[*index].hash = hash;
        byHash.insert(hash, *index);
    }
    ++slots[*index].uses;
    return *index;
}

template <typename Value>
std::uint32_t TrafficDetailRecords::Pool<Value>::retain(std::uint32_t index) {
    ++slots[index].uses;
    return index;
}

template <typename Value>
void TrafficDetailRecords::Pool<Value>::release(std::uint32_t index) {
    if (index == 0 || --slots[index].uses > 0) {
        return;
    }
    byHash.erase(slots[index].hash, index);
    slots[index].value = Value{};
    unused.push_back(index);
}

template <typename Value>
void TrafficDetailRecords::Pool<Value>::clear() {
    slots.assign(1, Slot{});
    unused.clear();
    byHash.clear();
}

std::uint64_t TrafficDetailRecords::hashOf(const Key& key) {
    std::uint64_t h = static_cast<std::uint64_t>(key.minuteStart);
    h = keyhashing::combine(h, key.owner);
    h = keyhashing::combine(h, (std::uint64_t{key.hostname} << 32) | key.networkID);
    h = keyhashing::combine(h, static_cast<std::uint64_t>(key.scope));
    h = keyhashing::combine(h, key.processID ^ (key.processGeneration << 7));
    h = keyhashing::combine(h, key.ownerProcessID ^ (key.ownerProcessGeneration << 7));
    return h;
}

TrafficDetailRecords::Key TrafficDetailRecords::keyOf(const KeyView& view, std::uint32_t hostname,
                                                      std::uint32_t networkID) const {
    const auto& connection = *view.connection;
    return Key{view.minuteStart,
               view.owner,
               hostname,
               networkID,
               connection.scope,
               optionalNumber(connection.processID),
               optionalNumber(connection.processGeneration),
               optionalNumber(connection.ownerProcessID),
               optionalNumber(connection.ownerProcessGeneration)};
}

void TrafficDetailRecords::count(const KeyView& view, std::int64_t inbound, std::int64_t outbound,
                                 double activity) {
    // A text of the key: its hash, and its index when the pool knows it (0 when there is none).
    struct Text {
        std::optional<std::string_view> value;
        std::uint64_t hash = 0;
        std::optional<std::uint32_t> index;
    };
    auto findText = [&](const std::optional<std::string_view>& value) {
        if (!value) {
            return Text{value, 0, 0};
        }
        const auto hash = keyhashing::text(*value);
        return Text{value, hash, texts.find(hash, [&](const std::string& stored) {
                        return text::canonicallyEqual(stored, *value);
                    })};
    };
    const auto& network = view.connection->networkID;
    const auto hostname = findText(view.hostname);
    const auto networkID = findText(network ? std::optional<std::string_view>(*network) : std::nullopt);
    // A record can exist only when every text of its key is known.
    if (hostname.index && networkID.index) {
        const auto key = keyOf(view, *hostname.index, *networkID.index);
        const auto found =
            index.find(hashOf(key), [&](std::uint32_t position) { return items[position].first == key; });
        if (found) {
            addCounts(items[*found].second, inbound, outbound, activity);
            return;
        }
    }
    // A new record takes a use of each of its texts, found or new.
    auto acquireText = [&](const Text& part) -> std::uint32_t {
        if (!part.value) {
            return 0;
        }
        if (part.index) {
            return texts.retain(*part.index);
        }
        // Found again, should the other text of the key have been the same and new.
        return texts.acquire(
            part.hash, [&](const std::string& stored) { return text::canonicallyEqual(stored, *part.value); },
            [&] { return std::string(*part.value); });
    };
    const auto key = keyOf(view, acquireText(hostname), acquireText(networkID));
    index.insert(hashOf(key), static_cast<std::uint32_t>(items.size()));
    items.emplace_back(key, Counts{inbound, outbound, activity});
}

void TrafficDetailRecords::releaseKey(const Key& key) {
    texts.release(key.hostname);
    texts.release(key.networkID);
}

void TrafficDetailRecords::add(const TrafficDetailRecord& record) {
    const auto& hostname = record.connection.hostname;
    count(KeyView{record.minuteStart, ledger.internOwner(record.bundleIdentifier, record.source),
                  &record.connection, hostname ? std::optional<std::string_view>(*hostname) : std::nullopt},
          record.inbound, record.outbound, record.lastActivity);
}

void TrafficDetailRecords::clear() {
    items.clear();
    index.clear();
    texts.clear();
}

void TrafficDetailRecords::erase(std::size_t position) {
    const auto last = items.size() - 1;
    releaseKey(items[position].first);
    index.erase(hashOf(items[position].first), static_cast<std::uint32_t>(position));
    if (position != last) {
        index.move(hashOf(items[last].first), static_cast<std::uint32_t>(last),
                   static_cast<std::uint32_t>(position));
        items[position] = items[last];
    }
    items.pop_back();
}

void TrafficDetailRecords::prune(std::size_t maximum, double now, std::int64_t retentionDays,
                                 const std::function<void(std::int64_t)>& removed) {
    // Removes the records that `goes` picks. A few go one by one, the last record taking each
    // one's place; many go in one pass that keeps the others in order, and the index is made anew,
    // which costs less than taking out a large part of it entry by entry.
    auto removeWhere = [&](auto&& goes) {
        std::vector<bool> going(items.size());
        std::size_t count = 0;
        for (std::size_t position = 0; position < items.size(); ++position) {
            if (goes(items[position].second)) {
                going[position] = true;
                ++count;
            }
        }
        if (count * 8 < items.size()) {
            // From the back, so that the record moved into a place has been looked at.
            for (std::size_t position = items.size(); position-- > 0;) {
                if (going[position]) {
                    removed(items[position].first.minuteStart);
                    erase(position);
                }
            }
            return;
        }
        std::size_t kept = 0;
        for (std::size_t position = 0; position < items.size(); ++position) {
            if (going[position]) {
                removed(items[position].first.minuteStart);
                releaseKey(items[position].first);
            } else {
                items[kept++] = items[position];
            }
        }
        items.resize(kept);
        index.removeAll();
        for (std::size_t position = 0; position < items.size(); ++position) {
            index.insert(hashOf(items[position].first), static_cast<std::uint32_t>(position));
        }
    };
    const double cutoff = now - static_cast<double>(retentionDays) * 86'400.0;
    removeWhere([&](const Counts& counts) { return counts.lastActivity < cutoff; });
    if (items.size() <= maximum) {
        return;
    }
    if (maximum == 0) {
        removeWhere([](const Counts&) { return true; });
        return;
    }
    // The activity of the last record that stays: later records all stay, and as many of those
    // equal to it as there is room for.
    std::vector<double> activity;
    activity.reserve(items.size());
    for (const auto& [key, counts] : items) {
        activity.push_back(counts.lastActivity);
    }
    const auto boundary = activity.begin() + static_cast<std::ptrdiff_t>(maximum - 1);
    std::nth_element(activity.begin(), boundary, activity.end(), std::greater<>());
    const double last = *boundary;
    const auto later = static_cast<std::size_t>(
        std::count_if(activity.begin(), activity.end(), [&](double v) { return v > last; }));
    std::size_t equalRoom = maximum - later;
    removeWhere([&](const Counts& counts) {
        if (counts.lastActivity > last) {
            return false;
        }
        if (counts.lastActivity == last && equalRoom > 0) {
            --equalRoom;
            return false;
        }
        return true;
    });
}

const std::string& TrafficDetailRecords::bundleIdentifier(const Key& key) const {
    return ledger.identifier(ledger.owner(key.owner).identifier);
}

TrafficDetailRecord TrafficDetailRecords::record(const Key& key, const Counts& counts) const {
    const auto& owner = ledger.owner(key.owner);
    TrafficConnectionContext connection;
    if (key.hostname != 0) {
        connection.hostname = texts.at(key.hostname);
    }
    connection.scope = key.scope;
    connection.processID = numberOf(key.processID);
    connection.processGeneration = numberOf(key.processGeneration);
    connection.ownerProcessID = numberOf(key.ownerProcessID);
    connection.ownerProcessGeneration = numberOf(key.ownerProcessGeneration);
    if (key.networkID != 0) {
        connection.networkID = texts.at(key.networkID);
    }
    return TrafficDetailRecord{key.minuteStart,    ledger.identifier(owner.identifier),
                               owner.source,       std::move(connection),
                               counts.inbound,     counts.outbound,
                               counts.lastActivity};
}

std::vector<TrafficDetailRecord> TrafficDetailRecords::records() const {
    std::vector<TrafficDetailRecord> out;
    out.reserve(items.size());
    for (const auto& [key, counts] : items) {
        out.push_back(record(key, counts));
    }
    return out;
}

void TrafficDetailRecords::encode(json::Writer& writer, const Key& key, const Counts& counts) const {
    writer.value(record(key, counts));
}

} // namespace halvern
