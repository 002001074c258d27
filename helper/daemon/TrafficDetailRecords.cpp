/*
 * Keeps per-minute traffic detail records in a flat vector. Each record is named by a compact Key:
 * its host name and network identifier are indices into a text pool that counts uses, and its
 * owner is a ledger index. Events and decoded records pass through viewOf and recordOf, which look
 * texts and keys up by hash before creating anything, then through changedCounts, which puts the
 * record in the change list and updates the activity order. Erasing moves the last record into the
 * freed position, so the hash index, the change list and the activity order are all repointed in
 * the same step. takeChanges writes out the change list with the removals encoded so far, then
 * forgets both.
 */
#include "helper/daemon/TrafficDetailRecords.h"

#include "helper/daemon/KeyHashing.h"
#include "helper/daemon/TrafficLedger.h"
#include "foundation/Record.h"
#include "foundation/Saturating.h"
#include "foundation/Text.h"

#include <algorithm>

namespace halvern {
namespace {

// A present number is stored with bit 32 set, so a present 0 (stored as 4294967296) differs from
// an absent one (stored as 0); for example 5 becomes 4294967301.
std::uint64_t optionalNumber(const std::optional<std::uint32_t>& value) {
    return value ? (std::uint64_t{1} << 32) | *value : 0;
}

// Reverses optionalNumber: 0 is absent, and any other value keeps its low 32 bits, so 4294967301
// gives back 5.
std::optional<std::uint32_t> numberOf(std::uint64_t stored) {
    return stored == 0 ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(stored));
}

// Byte sums saturate instead of wrapping, and the activity only moves forward: merging an older
// event leaves lastActivity as it was.
void addCounts(TrafficDetailRecords::Counts& counts, std::int64_t inbound, std::int64_t outbound,
               double activity) {
    counts.inbound = saturatingAdd(counts.inbound, inbound);
    counts.outbound = saturatingAdd(counts.outbound, outbound);
    if (activity > counts.lastActivity) {
        counts.lastActivity = activity;
    }
}

} // namespace

// The probe settles hash collisions by comparing the value stored in each candidate slot.
template <typename Value>
template <typename Probe>
std::optional<std::uint32_t> TrafficDetailRecords::Pool<Value>::find(std::uint64_t hash,
                                                                     const Probe& probe) const {
    return byHash.find(hash, [&](std::uint32_t index) { return probe(slots[index].value); });
}

// Returns the index of the value the probe matches, making it with `make` in a reused or new slot
// when absent, and counts one more use either way. Index 0 is never handed out: slots starts with
// one entry, and release never puts 0 on the unused list.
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
            // Freed slots are reused, last freed first, so slots does not grow while texts are
            // released and acquired again.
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
    // Index 0 stands for no text and is ignored. A slot is freed only when its last use goes; that
    // removes its hash entry and empties its value.
    if (index == 0 || --slots[index].uses > 0) {
        return;
    }
    byHash.erase(slots[index].hash, index);
    slots[index].value = Value{};
    unused.push_back(index);
}

template <typename Value>
void TrafficDetailRecords::Pool<Value>::clear() {
    // Back to the single reserved slot 0; every index handed out before is invalid afterwards.
    slots.assign(1, Slot{});
    unused.clear();
    byHash.clear();
}

// Host name and network indices share one 64-bit word, and process numbers are mixed with their
// generation shifted by 7 bits. Equal keys give equal hashes, and lookups still compare whole
// keys.
std::uint64_t TrafficDetailRecords::hashOf(const Key& key) {
    std::uint64_t h = static_cast<std::uint64_t>(key.minuteStart);
    h = keyhashing::combine(h, key.owner);
    h = keyhashing::combine(h, (std::uint64_t{key.hostname} << 32) | key.networkID);
    h = keyhashing::combine(h, static_cast<std::uint64_t>(key.scope));
    h = keyhashing::combine(h, key.processID ^ (key.processGeneration << 7));
    h = keyhashing::combine(h, key.ownerProcessID ^ (key.ownerProcessGeneration << 7));
    return h;
}

// view.connection must be non-null; the text indices come from the caller, either found or freshly
// acquired.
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

// Finds the view's record without touching the pool's use counts, and only on a miss creates one,
// which takes one use of each of its texts. Returns its position in items.
std::uint32_t TrafficDetailRecords::recordOf(const KeyView& view, double activity) {
    // A text of the key: its hash, and its index when the pool knows it (0 when there is none).
    struct Text {
        std::optional<std::string_view> value;
        std::uint64_t hash = 0;
        std::optional<std::uint32_t> index;
    };
    // An absent text is reported as index 0, a known one as its pool index, and an unknown one as
    // no index, which proves no record can hold it yet.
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
        // Whole keys are compared, since different keys may share a hash.
        const auto found =
            index.find(hashOf(key), [&](std::uint32_t position) { return items[position].key == key; });
        if (found) {
            return *found;
        }
    }
    // A new record takes a use of each of its texts, found or new.
    auto acquireText = [&](const Text& part) -> std::uint32_t {
        // No text gives index 0, which takes no use and which release ignores.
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
    // Both texts are acquired before the key is built, so a record holds one use of each non-zero
    // text index in its key, and releaseKey gives those uses back.
    const auto key = keyOf(view, acquireText(hostname), acquireText(networkID));
    const auto position = static_cast<std::uint32_t>(items.size());
    index.insert(hashOf(key), position);
    // A new record starts with no bytes, the given activity, no place in changed, and marked
    // unwritten. Its callers count and set then add it to the change list through changedCounts.
    items.push_back(Item{key, Counts{0, 0, activity}, none, true});
    order.add(activity);
    return position;
}

void TrafficDetailRecords::changedCounts(std::uint32_t position) {
    auto& item = items[position];
    // The changedAt check keeps each position in changed at most once however often it changes.
    // The activity order is updated on every call, since lastActivity may have moved.
    if (item.changedAt == none) {
        item.changedAt = static_cast<std::uint32_t>(changed.size());
        changed.push_back(position);
    }
    order.change(position, item.counts.lastActivity);
}

void TrafficDetailRecords::count(const KeyView& view, std::int64_t inbound, std::int64_t outbound,
                                 double activity) {
    const auto position = recordOf(view, activity);
    // A record just made starts with zero bytes, so adding the event leaves exactly its bytes and
    // activity.
    addCounts(items[position].counts, inbound, outbound, activity);
    changedCounts(position);
}

// Passes the record's bundle identifier and source through the ledger's internOwner. The view
// points into the record, which must outlive it.
TrafficDetailRecords::KeyView TrafficDetailRecords::viewOf(const TrafficDetailRecord& record) {
    const auto& hostname = record.connection.hostname;
    return KeyView{record.minuteStart, ledger.internOwner(record.bundleIdentifier, record.source),
                   &record.connection, hostname ? std::optional<std::string_view>(*hostname) : std::nullopt};
}

void TrafficDetailRecords::add(const TrafficDetailRecord& record) {
    count(viewOf(record), record.inbound, record.outbound, record.lastActivity);
}

void TrafficDetailRecords::set(const TrafficDetailRecord& record) {
    const auto position = recordOf(viewOf(record), record.lastActivity);
    // Unlike add, this replaces the counts outright, so the activity may move backwards.
    items[position].counts = Counts{record.inbound, record.outbound, record.lastActivity};
    changedCounts(position);
}

// Creates nothing in the text pool: an unknown host name or network identifier means no record has
// it. The owner still goes through viewOf.
std::optional<std::uint32_t> TrafficDetailRecords::find(const TrafficDetailRecord& record) {
    const auto& hostname = record.connection.hostname;
    const auto& network = record.connection.networkID;
    auto textIndex = [&](const std::optional<std::string>& value) -> std::optional<std::uint32_t> {
        if (!value) {
            return 0;
        }
        return texts.find(keyhashing::text(*value),
                          [&](const std::string& stored) { return text::canonicallyEqual(stored, *value); });
    };
    const auto hostnameIndex = textIndex(hostname);
    const auto networkIndex = textIndex(network);
    if (!hostnameIndex || !networkIndex) {
        return std::nullopt;
    }
    const auto key = keyOf(viewOf(record), *hostnameIndex, *networkIndex);
    return index.find(hashOf(key), [&](std::uint32_t position) { return items[position].key == key; });
}

void TrafficDetailRecords::remove(const TrafficDetailRecord& record) {
    if (const auto position = find(record)) {
        erase(*position);
    }
}

// Gives back the two text uses a record takes when it is created; a 0 index is ignored by release.
void TrafficDetailRecords::releaseKey(const Key& key) {
    texts.release(key.hostname);
    texts.release(key.networkID);
}

// Only this object's state is reset; the ledger's owners are left to the caller.
void TrafficDetailRecords::clear() {
    items.clear();
    index.clear();
    texts.clear();
    order.clear();
    changed.clear();
    removed.text().clear();
    removedCount = 0;
    removalLost = false;
}

// Positions stay dense because the last record moves into the freed one. Each structure is updated
// from the erased record's key before that key is overwritten. The moved record's entries in index
// and changed are then repointed to its new position.
void TrafficDetailRecords::erase(std::uint32_t position) {
    auto& item = items[position];
    // A record that a written history holds is written as gone; one made since is simply forgotten.
    if (!item.unwritten) {
        try {
            encode(removed, item.key, item.counts);
            ++removedCount;
        } catch (const json::EncodingFailure&) {
            removalLost = true;
        }
    }
    if (item.changedAt != none) {
        // The last entry of changed moves into the erased one's place. When the erased record was
        // that last entry, it is rewritten onto itself and then popped.
        const auto lastChanged = changed.back();
        changed[item.changedAt] = lastChanged;
        items[lastChanged].changedAt = item.changedAt;
        changed.pop_back();
    }
    releaseKey(item.key);
    index.erase(hashOf(item.key), position);
    order.erase(position);
    const auto last = static_cast<std::uint32_t>(items.size() - 1);
    if (position != last) {
        index.move(hashOf(items[last].key), last, position);
        items[position] = items[last];
        if (items[position].changedAt != none) {
            changed[items[position].changedAt] = position;
        }
    }
    items.pop_back();
}

// Positions are taken by value, so sorting leaves the caller's vector alone. Each position must
// appear once: after the first erase, another record occupies it.
void TrafficDetailRecords::erase(std::vector<std::uint32_t> positions) {
    // From the back: the last record, which takes each one's place, is never one still to go.
    std::sort(positions.begin(), positions.end(), std::greater<>());
    for (const auto position : positions) {
        erase(position);
    }
}

void TrafficDetailRecords::prune(std::size_t maximum, double now, std::int64_t retentionDays) {
    // The cutoff is now minus whole days of 86,400 seconds: with now at 1,000,000 and 7 days, it
    // is 395,200. The count limit then applies to what remains; with maximum 0, every record goes.
    erase(order.before(now - static_cast<double>(retentionDays) * 86'400.0));
    if (items.size() > maximum) {
        erase(order.oldest(items.size() - maximum));
    }
}

void TrafficDetailRecords::renumberOwners(const std::vector<std::uint32_t>& renumbered) {
    // The owner is part of each key's hash, so the index is rebuilt from scratch; renumbered needs
    // an entry for every owner in use.
    index.removeAll();
    for (std::size_t position = 0; position < items.size(); ++position) {
        auto& key = items[position].key;
        key.owner = renumbered[key.owner];
        index.insert(hashOf(key), static_cast<std::uint32_t>(position));
    }
}

// Returns no text when an earlier removal could not be encoded, since the removed list would be
// incomplete, or when encoding fails now. The changes are forgotten whichever way it ends.
std::optional<std::string> TrafficDetailRecords::takeChanges() {
    std::optional<std::string> text;
    if (!removalLost) {
        try {
            json::Writer writer;
            writer.beginObject();
            writer.key("records");
            writer.beginArray();
            for (const auto position : changed) {
                encode(writer, items[position].key, items[position].counts);
            }
            writer.endArray();
            writer.key("removed");
            writer.beginArray();
            if (!removed.text().empty()) {
                // removed already holds the encoded records separated by commas, so it is spliced
                // in as raw text.
                writer.raw(removed.text());
            }
            writer.endArray();
            writer.endObject();
            text = writer.take();
        } catch (const json::EncodingFailure&) {
            text.reset();
        }
    }
    forgetChanges();
    return text;
}

void TrafficDetailRecords::forgetChanges() {
    // Every record made since the last take is in changed, because count and set both call
    // changedCounts after recordOf. Clearing unwritten only for those records therefore covers all
    // new ones.
    for (const auto position : changed) {
        items[position].changedAt = none;
        items[position].unwritten = false;
    }
    changed.clear();
    removed.text().clear();
    removedCount = 0;
    removalLost = false;
}

const std::string& TrafficDetailRecords::bundleIdentifier(const Key& key) const {
    return ledger.identifier(ledger.owner(key.owner).identifier);
}

TrafficDetailRecord TrafficDetailRecords::record(const Key& key, const Counts& counts) const {
    const auto& owner = ledger.owner(key.owner);
    TrafficConnectionContext connection;
    // Text index 0 means absent, so those fields stay empty. The process numbers are decoded back
    // from their tagged form.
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
    for (const auto& item : items) {
        out.push_back(record(item.key, item.counts));
    }
    return out;
}

void TrafficDetailRecords::encode(json::Writer& writer, const Key& key, const Counts& counts) const {
    writer.value(record(key, counts));
}

} // namespace halvern
