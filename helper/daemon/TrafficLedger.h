#pragma once

#include "helper/daemon/FlatIndex.h"
#include "helper/daemon/TrafficLedgerEncoding.h"
#include "helper/daemon/TrafficLedgerEntry.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern {

// The per-minute ledger: one row of byte totals per TrafficLedgerKey. Rows are kept by minute in
// ascending order, so that a window of minutes is found without walking the year, and the texts
// of their keys are kept once however many minutes share them, so that a year of rows stays small
// in memory. Each key's JSON members are encoded once, when the key is first seen. The owners it
// keeps (an identifier with its source evidence) also name the owners of the detail records.
//
// A snapshot shares the minutes as they are at that moment without copying them: a minute that
// changes afterwards is copied first. So the file can be written from a snapshot on another thread
// while recording goes on.
//
// Besides its minutes, the ledger keeps the totals of each day (in UTC) per key, so that a window
// of many days is summed from its whole days and the minutes at its two ends, at a cost per day
// rather than per row.
//
// A plain value without a lock: the daemon keeps it on its ledger queue.
class TrafficLedger {
public:
    using MetadataIndex = std::uint32_t;
    using IdentifierIndex = std::uint32_t;
    using OwnerIndex = std::uint32_t;

    // A traffic identifier with the evidence of how its bytes were attributed.
    struct Owner {
        IdentifierIndex identifier = 0;
        std::optional<TrafficSourceEvidence> source;
    };

    using Row = TrafficLedgerRow;
    // The rows of one minute, ordered by metadata index.
    using Rows = std::vector<Row>;
    struct MinuteRows {
        // The snapshot count when the rows were made: rows older than the last snapshot are shared
        // with it and must be copied before they change.
        std::uint64_t generation = 0;
        Rows rows;
    };
    using Minutes = std::map<std::int64_t, std::shared_ptr<MinuteRows>>;

    // What the ledger file is written from: every minute's rows in ascending order, and the
    // encoded members of every metadata index they use.
    struct Snapshot {
        std::vector<std::pair<std::int64_t, std::shared_ptr<const MinuteRows>>> minutes;
        std::vector<std::shared_ptr<const std::string>> encodedMembers;
    };

    // A distinct non-numeric part of a key.
    struct InternedMetadata {
        TrafficLedgerEncoding::Metadata metadata;
        IdentifierIndex identifier = 0;
        OwnerIndex owner = 0;
        // The metadata's JSON members without braces, as the ledger file holds them.
        std::shared_ptr<const std::string> encodedMembers;
    };

    // Adds the totals to the row of the key (sums saturate), making the row when there is none.
    void add(const TrafficLedgerKey& key, const TrafficByteTotals& totals);
    // The same, given the key's parts; answers the index of the key's metadata.
    MetadataIndex add(std::int64_t minute, std::string_view bundleIdentifier,
                      const std::optional<TrafficSourceEvidence>& source,
                      const std::optional<std::string>& networkID,
                      std::optional<TrafficNetworkScope> networkScope, const TrafficByteTotals& totals);

    // The same, given the index that add() answered for the key's metadata.
    void add(std::int64_t minute, MetadataIndex metadata, const TrafficByteTotals& totals) {
        addRow(minute, metadata, totals);
    }
    // The same for many rows of one minute (their metadata indices from intern()): a minute not yet
    // held is made at its final size.
    void add(std::int64_t minute, Rows rows);
    // Makes the row of the key (its metadata index from intern()) hold exactly the totals.
    void set(std::int64_t minute, MetadataIndex metadata, const TrafficByteTotals& totals);
    // The totals of the key's row, when there is one.
    std::optional<TrafficByteTotals> totals(std::int64_t minute, MetadataIndex metadata) const;

    // The index of a key's metadata, kept from now on (until removeAll) even without a row.
    MetadataIndex intern(std::string_view bundleIdentifier,
                         const std::optional<TrafficSourceEvidence>& source,
                         const std::optional<std::string>& networkID,
                         std::optional<TrafficNetworkScope> networkScope);

    // The index of a key's metadata when the ledger holds that key; nothing when it would be new.
    std::optional<MetadataIndex> find(std::string_view bundleIdentifier,
                                      const std::optional<TrafficSourceEvidence>& source,
                                      const std::optional<std::string>& networkID,
                                      std::optional<TrafficNetworkScope> networkScope) const;
    // The length of the JSON members a new key of these parts has in the ledger file.
    static std::size_t keyBytes(std::string_view bundleIdentifier, const std::optional<TrafficSourceEvidence>& source,
                                const std::optional<std::string>& networkID);
    // The keys held (or held since the last removeAll), and the length of their members in the file.
    std::size_t keyCount() const { return interned.size(); }
    std::size_t keyBytesHeld() const { return internedBytes; }

    // Adds every row of `other` as add() does; answers, for each metadata index of `other`, its
    // index here.
    std::vector<MetadataIndex> addAll(const TrafficLedger& other);
    // The same, taking over the minutes that this ledger does not hold instead of copying them;
    // `other` is left empty.
    std::vector<MetadataIndex> addAll(TrafficLedger&& other);

    // Removes every row of the minutes before `minute`.
    void removeMinutesBefore(std::int64_t minute);
    void removeAll();

    // The rows of the minutes `first` to `last` (both included), summed per metadata index: each
    // index's totals (sums saturate), and whether any row of it lies in the window.
    struct WindowTotals {
        std::vector<TrafficByteTotals> sums;
        std::vector<char> counted;
    };
    WindowTotals totalsOver(std::int64_t first, std::int64_t last);
    // Makes the totals of every day that needs it anew, so that the queries after a load find them
    // made; a query makes those of the days it sums anyway.
    void refreshDayTotals();

    bool empty() const { return rowCount == 0; }
    std::size_t entryCount() const { return rowCount; }
    const Minutes& minutes() const { return rowsByMinute; }

    const InternedMetadata& metadata(MetadataIndex index) const { return interned[index]; }
    std::size_t metadataCount() const { return interned.size(); }
    const std::string& identifier(IdentifierIndex index) const { return identifiers[index]; }
    std::size_t identifierCount() const { return identifiers.size(); }
    // The index of a bundle identifier some row holds (or held), compared as texts are.
    std::optional<IdentifierIndex> findIdentifier(std::string_view bundleIdentifier) const;

    // The index of an owner, kept from now on (until removeAll).
    OwnerIndex internOwner(std::string_view bundleIdentifier,
                           const std::optional<TrafficSourceEvidence>& source);
    const Owner& owner(OwnerIndex index) const { return owners[index]; }
    std::size_t ownerCount() const { return owners.size(); }

    TrafficLedgerEntry entry(std::int64_t minute, const Row& row) const;
    // Every entry, minutes in ascending order.
    std::vector<TrafficLedgerEntry> entries() const;

    // The ledger as it is now, for a reader on another thread.
    Snapshot snapshot();

private:
    IdentifierIndex internIdentifier(std::string_view bundleIdentifier);
    std::optional<OwnerIndex> findOwner(std::uint64_t hash, std::string_view bundleIdentifier,
                                        const std::optional<TrafficSourceEvidence>& source) const;
    std::optional<MetadataIndex> findMetadata(std::uint64_t hash, OwnerIndex owner,
                                              const std::optional<std::string>& networkID,
                                              std::optional<TrafficNetworkScope> networkScope) const;

    // For each metadata index of `other`, its index here.
    std::vector<MetadataIndex> internAll(const TrafficLedger& other);
    void addRow(std::int64_t minute, MetadataIndex index, const TrafficByteTotals& totals);
    // Rows that are about to change, copied first when a snapshot shares them.
    Rows& changeableRows(std::shared_ptr<MinuteRows>& minute);

    // One day's totals per metadata index, ordered by index. A row added to a minute is added to its
    // day's totals too; a day whose minutes arrive whole, or are cut in part, is stale and summed
    // again from its minutes when it is next needed.
    struct DayTotals {
        bool current = false;
        Rows rows;
    };
    using Days = std::map<std::int64_t, DayTotals>;
    void addToDay(std::int64_t minute, MetadataIndex index, const TrafficByteTotals& totals);
    void dayChanged(std::int64_t minute);
    const Rows& currentTotals(Days::iterator day);
    void addMinutes(std::int64_t first, std::int64_t last, WindowTotals& window) const;

    Minutes rowsByMinute;
    // The days of the minutes from 0 up to the usage windows' limit (2^62 seconds), which every
    // window lies in; each day that holds a row of those has an entry.
    Days totalsByDay;
    // Reused when a day is summed again: a slot per metadata index, and the indices it used.
    std::vector<TrafficByteTotals> daySums;
    std::vector<char> dayCounted;
    std::vector<MetadataIndex> dayIndices;
    std::size_t rowCount = 0;
    std::uint64_t generation = 0;
    std::vector<InternedMetadata> interned;
    std::size_t internedBytes = 0;
    FlatIndex metadataByHash;
    std::vector<Owner> owners;
    FlatIndex ownersByHash;
    std::vector<std::string> identifiers;
    FlatIndex identifiersByHash;
};

} // namespace halvern
