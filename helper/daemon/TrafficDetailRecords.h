#pragma once

#include "helper/daemon/ActivityOrder.h"
#include "helper/daemon/FlatIndex.h"
#include "foundation/Json.h"
#include "shared/records/TrafficDetailRecord.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvern {

class TrafficLedger;

// The in-memory detail records, one per TrafficDetailKey. The texts of the keys are kept once
// however many records share them (the identifier with its source evidence as an owner of the
// ledger, host names and network identifiers here), so that a key is a handful of numbers: an event
// finds its record without copying anything, a new connection copies nothing either once its texts
// are known, and pruning frees little.
//
// It keeps the records in the order of their activity, so that pruning costs what it removes, and it notes
// which records changed, came or went since its changes were last taken, so that a write of the history
// holds only those.
//
// A plain value without a lock: the daemon keeps it on its ledger queue.
class TrafficDetailRecords {
public:
    struct Counts {
        std::int64_t inbound = 0;
        std::int64_t outbound = 0;
        // Seconds since 1970 of the latest event counted.
        double lastActivity = 0;
    };

    // A key as an event holds it, with its host name already decided.
    struct KeyView {
        std::int64_t minuteStart = 0;
        // An owner of the ledger.
        std::uint32_t owner = 0;
        const TrafficConnectionContext* connection = nullptr;
        std::optional<std::string_view> hostname;
    };

    // A stored key: its texts by their index in the pools, 0 for none.
    struct Key {
        std::int64_t minuteStart = 0;
        std::uint32_t owner = 0;
        std::uint32_t hostname = 0;
        std::uint32_t networkID = 0;
        TrafficNetworkScope scope = TrafficNetworkScope::unknown;
        // Each with 1 << 32 added when present, 0 when absent.
        std::uint64_t processID = 0;
        std::uint64_t processGeneration = 0;
        std::uint64_t ownerProcessID = 0;
        std::uint64_t ownerProcessGeneration = 0;

        friend bool operator==(const Key&, const Key&) = default;
    };

    // Owners are the ledger's, which must outlive the records and be emptied with them.
    explicit TrafficDetailRecords(TrafficLedger& owners) : ledger(owners) {}
    TrafficDetailRecords(const TrafficDetailRecords&) = delete;
    TrafficDetailRecords& operator=(const TrafficDetailRecords&) = delete;

    // Adds bytes to the record of the key (sums saturate, the later activity stays), making the
    // record when there is none.
    void count(const KeyView& key, std::int64_t inbound, std::int64_t outbound, double activity);
    // Adds a whole record, merging it as count() does.
    void add(const TrafficDetailRecord& record);
    // Makes the record of the record's key exactly this one, as a written change gives it.
    void set(const TrafficDetailRecord& record);
    // Removes the record of the record's key, when there is one.
    void remove(const TrafficDetailRecord& record);

    // Removes every record and forgets the changes.
    void clear();
    std::size_t size() const { return items.size(); }
    bool empty() const { return items.empty(); }

    // Drops the records whose last activity lies more than `retentionDays` before now, then, when
    // more than `maximum` remain, all but the `maximum` of latest activity (which of several
    // records of equal activity go is not defined).
    void prune(std::size_t maximum, double now, std::int64_t retentionDays);

    // The owners were numbered anew: each key's owner becomes `renumbered[owner]`.
    void renumberOwners(const std::vector<std::uint32_t>& renumbered);

    // Whether records changed, came or went since the changes were last taken or forgotten.
    bool hasChanges() const { return !changed.empty() || removedCount > 0; }
    // The changes as one JSON object, `{"records":[...],"removed":[...]}`: every record that changed or came,
    // as it is now, and every record that went (of which only the key counts); they are then forgotten.
    // Nothing when a record cannot be encoded.
    std::optional<std::string> takeChanges();
    // Forgets the changes, once the history is written whole.
    void forgetChanges();

    // Visits every record as (key, counts), in no defined order.
    template <typename Visit>
    void forEach(Visit&& visit) const {
        for (const auto& item : items) {
            visit(item.key, item.counts);
        }
    }

    const std::string& bundleIdentifier(const Key& key) const;

    TrafficDetailRecord record(const Key& key, const Counts& counts) const;
    // Every record, in no defined order.
    std::vector<TrafficDetailRecord> records() const;
    // Encodes a record as the shared record coding does.
    void encode(json::Writer& writer, const Key& key, const Counts& counts) const;

private:
    // Values kept once, each with the number of keys that use it; index 0 is never used.
    template <typename Value>
    class Pool {
    public:
        Pool() : slots(1) {}
        template <typename Probe>
        std::optional<std::uint32_t> find(std::uint64_t hash, const Probe& probe) const;
        template <typename Probe, typename Make>
        std::uint32_t acquire(std::uint64_t hash, const Probe& probe, const Make& make);
        // One more use of the value at `index`.
        std::uint32_t retain(std::uint32_t index);
        void release(std::uint32_t index);
        const Value& at(std::uint32_t index) const { return slots[index].value; }
        std::size_t capacity() const { return slots.size(); }
        void clear();

    private:
        struct Slot {
            Value value{};
            std::uint64_t hash = 0;
            std::uint32_t uses = 0;
        };
        std::vector<Slot> slots;
        std::vector<std::uint32_t> unused;
        FlatIndex byHash;
    };

    static constexpr std::uint32_t none = UINT32_MAX;
    struct Item {
        Key key;
        Counts counts;
        // Its place in `changed` while it is there.
        std::uint32_t changedAt = none;
        // Made since the changes were last taken: no written history holds it.
        bool unwritten = false;
    };

    static std::uint64_t hashOf(const Key& key);
    // The position of the key's record, made with no bytes and the activity when there is none.
    std::uint32_t recordOf(const KeyView& view, double activity);
    std::optional<std::uint32_t> find(const TrafficDetailRecord& record);
    KeyView viewOf(const TrafficDetailRecord& record);
    // The record at `position` changed: it joins the changes, and takes its place in the order of activity.
    void changedCounts(std::uint32_t position);
    // Removes the record at `position`; the last record takes its place.
    void erase(std::uint32_t position);
    // Removes the records at the positions.
    void erase(std::vector<std::uint32_t> positions);

    Key keyOf(const KeyView& view, std::uint32_t hostname, std::uint32_t networkID) const;
    void releaseKey(const Key& key);

    TrafficLedger& ledger;
    Pool<std::string> texts;
    std::vector<Item> items;
    FlatIndex index;
    ActivityOrder order;
    // The positions of the records that changed or came since the changes were last taken.
    std::vector<std::uint32_t> changed;
    // The records that went meanwhile, encoded and separated by commas, as they are written.
    json::Writer removed;
    std::size_t removedCount = 0;
    // A record that went could not be encoded: the changes cannot be written.
    bool removalLost = false;
};

} // namespace halvern
