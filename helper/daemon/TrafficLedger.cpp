/*
 * Keeps the ledger's keys in three interned layers: bundle identifiers, owners (an identifier with
 * its evidence) and metadata (an owner with network ID and scope). Each layer is found through a
 * FlatIndex of hashes, and a hit is confirmed by comparing texts, so a row carries only a metadata
 * index. Each minute's rows sit in a vector sorted by that index behind a shared pointer, and
 * changeableRows copies it when its generation predates the last snapshot(). Adding a row also
 * updates its day's totals while that day is current. Bulk loads, set() and partial cuts mark the
 * day stale, and totalsOver() has currentTotals() sum it again from its minutes.
 */
#include "helper/daemon/TrafficLedger.h"

#include "helper/daemon/KeyHashing.h"
#include "foundation/Record.h"
#include "foundation/Saturating.h"
#include "foundation/Text.h"

#include <algorithm>

namespace halvern {
namespace {

// An absent scope hashes as 0 and a present one as its value plus 1, so no scope and a scope of
// value 0 hash differently.
std::uint64_t metadataHash(TrafficLedger::OwnerIndex owner, const std::optional<std::string>& networkID,
                           std::optional<TrafficNetworkScope> networkScope) {
    std::uint64_t h = keyhashing::combine(owner, keyhashing::optionalText(networkID));
    return keyhashing::combine(h, networkScope ? static_cast<std::uint64_t>(*networkScope) + 1 : 0);
}

// Equality of records, with the common case of equal bytes first and without a call.
bool sameText(std::string_view a, std::string_view b) {
    return a == b || text::canonicallyEqual(a, b);
}

bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // Two absent texts are equal; an absent and a present one never are.
    return a.has_value() == b.has_value() && (!a || sameText(*a, *b));
}

bool sameEvidence(const std::optional<TrafficSourceEvidence>& a,
                  const std::optional<TrafficSourceEvidence>& b) {
    // When either side is absent, they are equal only when both are.
    if (!a || !b) {
        return a.has_value() == b.has_value();
    }
    // findOwner relies on this to confirm a hash hit, so every evidence member takes part:
    // tokenKind as text, and each optional member in both presence and text.
    return sameText(a->tokenKind, b->tokenKind) &&
           sameOptionalText(a->signingIdentifier, b->signingIdentifier) &&
           sameOptionalText(a->ownerIdentifier, b->ownerIdentifier) &&
           sameOptionalText(a->ownerPath, b->ownerPath) &&
           sameOptionalText(a->ownershipProvenance, b->ownershipProvenance) &&
           sameOptionalText(a->unresolvedReason, b->unresolvedReason) &&
           sameOptionalText(a->classificationProvenance, b->classificationProvenance) &&
           sameOptionalText(a->executablePath, b->executablePath);
}

// The order that every minute's rows and every day's rows keep, so lower_bound can find a row by
// its index.
bool byMetadata(const TrafficLedgerRow& a, const TrafficLedgerRow& b) {
    return a.metadata < b.metadata;
}

// Minute keys count seconds, so a day spans 86 400 of them.
constexpr std::int64_t dayLength = 86'400;
// Days are kept for the minutes a usage window can reach: from 0 up to 2^62 seconds.
constexpr std::int64_t daysEnd = std::int64_t{1} << 62;

// Minutes outside this range have no day entry; totalsOver reaches their rows only through
// addMinutes.
bool hasDay(std::int64_t minute) {
    return minute >= 0 && minute < daysEnd;
}

// The start of the day of a minute that has one.
std::int64_t dayOf(std::int64_t minute) {
    // Needs a non-negative minute, since % keeps the sign of a negative one; for example, 90 000
    // gives 90 000 − 3 600 = 86 400.
    return minute - minute % dayLength;
}

void addTo(TrafficByteTotals& sum, const TrafficByteTotals& totals) {
    // Saturating sums stop at the type's maximum instead of wrapping.
    sum.inbound = saturatingAdd(sum.inbound, totals.inbound);
    sum.outbound = saturatingAdd(sum.outbound, totals.outbound);
}

// Adds the totals to the row of `index` in rows ordered by index; true when the row is new.
bool addToRows(TrafficLedger::Rows& rows, TrafficLedger::MetadataIndex index, const TrafficByteTotals& totals) {
    // Inserting at the lower_bound position keeps the rows sorted; the insert shifts the rows
    // after it.
    const auto position = std::lower_bound(
        rows.begin(), rows.end(), index,
        [](const TrafficLedgerRow& row, TrafficLedger::MetadataIndex wanted) { return row.metadata < wanted; });
    // A row of this index already exists, so the totals are summed into it and the row count stays
    // the same.
    if (position != rows.end() && position->metadata == index) {
        addTo(position->totals, totals);
        return false;
    }
    rows.insert(position, TrafficLedgerRow{index, totals});
    return true;
}

} // namespace

std::optional<TrafficLedger::IdentifierIndex>
TrafficLedger::findIdentifier(std::string_view bundleIdentifier) const {
    // Candidates that share the hash are confirmed by canonical comparison, so two spellings that
    // compare equal share one index.
    return identifiersByHash.find(keyhashing::text(bundleIdentifier), [&](std::uint32_t index) {
        return text::canonicallyEqual(identifiers[index], bundleIdentifier);
    });
}

TrafficLedger::IdentifierIndex TrafficLedger::internIdentifier(std::string_view bundleIdentifier) {
    if (const auto found = findIdentifier(bundleIdentifier)) {
        return *found;
    }
    // Indices are positions in identifiers; nothing removes a single entry, so an index holds
    // until removeAll.
    const auto index = static_cast<IdentifierIndex>(identifiers.size());
    identifiers.emplace_back(bundleIdentifier);
    identifiersByHash.insert(keyhashing::text(bundleIdentifier), index);
    return index;
}

std::optional<TrafficLedger::OwnerIndex>
TrafficLedger::findOwner(std::uint64_t hash, std::string_view bundleIdentifier,
                         const std::optional<TrafficSourceEvidence>& source) const {
    return ownersByHash.find(hash, [&](std::uint32_t index) {
        const auto& stored = owners[index];
        return sameText(identifiers[stored.identifier], bundleIdentifier) && sameEvidence(stored.source, source);
    });
}

TrafficLedger::OwnerIndex TrafficLedger::internOwner(std::string_view bundleIdentifier,
                                                     const std::optional<TrafficSourceEvidence>& source) {
    // The hash is computed once and used for both the lookup and the insert.
    const auto hash = keyhashing::owner(bundleIdentifier, source);
    if (const auto found = findOwner(hash, bundleIdentifier, source)) {
        return *found;
    }
    const auto index = static_cast<OwnerIndex>(owners.size());
    // The identifier is interned first, because the owner keeps its index.
    owners.push_back(Owner{internIdentifier(bundleIdentifier), source});
    ownersByHash.insert(hash, index);
    return index;
}

std::optional<TrafficLedger::MetadataIndex>
TrafficLedger::findMetadata(std::uint64_t hash, OwnerIndex owner, const std::optional<std::string>& networkID,
                            std::optional<TrafficNetworkScope> networkScope) const {
    return metadataByHash.find(hash, [&](std::uint32_t index) {
        const auto& stored = interned[index];
        // Owners are interned, so equal owner indices already mean an equal identifier and equal
        // evidence.
        return stored.owner == owner && stored.metadata.networkScope == networkScope &&
               sameValue(stored.metadata.networkID, networkID);
    });
}

std::optional<TrafficLedger::MetadataIndex>
TrafficLedger::find(std::string_view bundleIdentifier, const std::optional<TrafficSourceEvidence>& source,
                    const std::optional<std::string>& networkID,
                    std::optional<TrafficNetworkScope> networkScope) const {
    // When the owner is unknown, no key of it can be held. Being const, find never interns
    // anything.
    const auto owner = findOwner(keyhashing::owner(bundleIdentifier, source), bundleIdentifier, source);
    if (!owner) {
        return std::nullopt;
    }
    return findMetadata(metadataHash(*owner, networkID, networkScope), *owner, networkID, networkScope);
}

std::size_t TrafficLedger::keyBytes(std::string_view bundleIdentifier,
                                    const std::optional<TrafficSourceEvidence>& source,
                                    const std::optional<std::string>& networkID) {
    // Sums the lengths of the key's texts only; for example, a 3-byte identifier with a 4-byte
    // network ID and no source gives 7.
    std::size_t bytes = bundleIdentifier.size() + (networkID ? networkID->size() : 0);
    if (source) {
        for (const auto* text : {&source->signingIdentifier, &source->ownerIdentifier, &source->ownerPath,
                                 &source->ownershipProvenance, &source->unresolvedReason,
                                 &source->classificationProvenance, &source->executablePath}) {
            bytes += *text ? (*text)->size() : 0;
        }
        bytes += source->tokenKind.size();
    }
    return bytes;
}

TrafficLedger::MetadataIndex TrafficLedger::intern(std::string_view bundleIdentifier,
                                                   const std::optional<TrafficSourceEvidence>& source,
                                                   const std::optional<std::string>& networkID,
                                                   std::optional<TrafficNetworkScope> networkScope) {
    const auto owner = internOwner(bundleIdentifier, source);
    const auto hash = metadataHash(owner, networkID, networkScope);
    if (const auto found = findMetadata(hash, owner, networkID, networkScope)) {
        return *found;
    }
    // A new key takes the next position, and its members are encoded once here; every later
    // snapshot shares that string through the pointer.
    const auto index = static_cast<MetadataIndex>(interned.size());
    InternedMetadata metadata;
    // The stored identifier comes from the interned table, not the argument, so a canonically
    // equal spelling seen later keeps the first spelling seen.
    metadata.metadata = TrafficLedgerEncoding::Metadata{identifiers[owners[owner].identifier], source,
                                                        networkID, networkScope};
    metadata.identifier = owners[owner].identifier;
    metadata.owner = owner;
    metadata.encodedMembers =
        std::make_shared<const std::string>(TrafficLedgerEncoding::encodeMetadataMembers(metadata.metadata));
    // Grows only when a new key is made, using the lengths of the argument's texts.
    internedBytes += keyBytes(bundleIdentifier, source, networkID);
    interned.push_back(std::move(metadata));
    metadataByHash.insert(hash, index);
    return index;
}

void TrafficLedger::add(const TrafficLedgerKey& key, const TrafficByteTotals& totals) {
    add(key.minuteStart, key.bundleIdentifier, key.source, key.networkID, key.networkScope, totals);
}

TrafficLedger::MetadataIndex TrafficLedger::add(std::int64_t minute, std::string_view bundleIdentifier,
                                                const std::optional<TrafficSourceEvidence>& source,
                                                const std::optional<std::string>& networkID,
                                                std::optional<TrafficNetworkScope> networkScope,
                                                const TrafficByteTotals& totals) {
    const auto index = intern(bundleIdentifier, source, networkID, networkScope);
    addRow(minute, index, totals);
    return index;
}

void TrafficLedger::addRow(std::int64_t minute, MetadataIndex index, const TrafficByteTotals& totals) {
    // Traffic arrives for the newest minute nearly always.
    std::shared_ptr<MinuteRows>* block = nullptr;
    // The newest minute is checked first, which avoids a map lookup on the common path.
    if (!rowsByMinute.empty() && rowsByMinute.rbegin()->first == minute) {
        block = &rowsByMinute.rbegin()->second;
    } else {
        // For a new minute, operator[] makes a null pointer, and changeableRows then gives it
        // empty rows.
        block = &rowsByMinute[minute];
    }
    if (addToRows(changeableRows(*block), index, totals)) {
        ++rowCount;
    }
    // Keeps the day's totals in step with the minute's row.
    addToDay(minute, index, totals);
}

void TrafficLedger::addToDay(std::int64_t minute, MetadataIndex index, const TrafficByteTotals& totals) {
    if (!hasDay(minute)) {
        return;
    }
    const auto day = dayOf(minute);
    DayTotals* target = nullptr;
    // The newest day is reused as it stands; if it is stale it stays stale.
    if (!totalsByDay.empty() && totalsByDay.rbegin()->first == day) {
        target = &totalsByDay.rbegin()->second;
    } else {
        const auto [made, isNew] = totalsByDay.try_emplace(day);
        // A day without an entry holds no other row: its totals are this row's.
        made->second.current = made->second.current || isNew;
        target = &made->second;
    }
    // A stale day is left alone, since its minutes already hold this row and it will be summed
    // again from them.
    if (target->current) {
        addToRows(target->rows, index, totals);
    }
}

void TrafficLedger::dayChanged(std::int64_t minute) {
    if (hasDay(minute)) {
        // operator[] makes an entry for a day that had none, so totalsOver finds it and
        // currentTotals sums it.
        totalsByDay[dayOf(minute)].current = false;
    }
}

void TrafficLedger::add(std::int64_t minute, Rows rows) {
    if (rows.empty()) {
        return;
    }
    // The rows are sorted and merged so they are distinct and ordered as a minute's rows must be;
    // for example, indices 3, 1, 3 with inbound 5, 2, 4 become index 1 with 2 and index 3 with 9.
    std::sort(rows.begin(), rows.end(), byMetadata);
    std::size_t kept = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        auto& last = rows[kept];
        if (rows[i].metadata == last.metadata) {
            last.totals.inbound = saturatingAdd(last.totals.inbound, rows[i].totals.inbound);
            last.totals.outbound = saturatingAdd(last.totals.outbound, rows[i].totals.outbound);
        } else {
            rows[++kept] = rows[i];
        }
    }
    rows.resize(kept + 1);
    // A minute already held takes the rows one at a time, summing into its rows; otherwise the
    // vector is moved in whole.
    const auto held = rowsByMinute.lower_bound(minute);
    if (held != rowsByMinute.end() && held->first == minute) {
        for (const auto& row : rows) {
            addRow(minute, row.metadata, row.totals);
        }
        return;
    }
    // These rows bypass addToDay, so the day is marked stale.
    dayChanged(minute);
    rowCount += rows.size();
    rowsByMinute.emplace_hint(held, minute,
                              std::make_shared<MinuteRows>(MinuteRows{generation, std::move(rows)}));
}

void TrafficLedger::set(std::int64_t minute, MetadataIndex metadata, const TrafficByteTotals& totals) {
    // operator[] makes the minute when it is absent.
    auto& rows = changeableRows(rowsByMinute[minute]);
    const auto position =
        std::lower_bound(rows.begin(), rows.end(), TrafficLedgerRow{metadata, {}}, byMetadata);
    if (position != rows.end() && position->metadata == metadata) {
        // The totals are replaced rather than added, which day totals cannot follow by adding, so
        // the day goes stale below.
        position->totals = totals;
    } else {
        rows.insert(position, TrafficLedgerRow{metadata, totals});
        ++rowCount;
    }
    // Its day is summed again when it is next needed.
    dayChanged(minute);
}

std::optional<TrafficByteTotals> TrafficLedger::totals(std::int64_t minute, MetadataIndex metadata) const {
    // Uses find rather than operator[], so this const query never makes a minute.
    const auto held = rowsByMinute.find(minute);
    if (held == rowsByMinute.end()) {
        return std::nullopt;
    }
    const auto& rows = held->second->rows;
    const auto position =
        std::lower_bound(rows.begin(), rows.end(), TrafficLedgerRow{metadata, {}}, byMetadata);
    if (position == rows.end() || position->metadata != metadata) {
        return std::nullopt;
    }
    return position->totals;
}

std::vector<TrafficLedger::MetadataIndex> TrafficLedger::internAll(const TrafficLedger& other) {
    std::vector<MetadataIndex> indices;
    // Position i of the answer holds the index here of other's index i.
    indices.reserve(other.interned.size());
    for (const auto& stored : other.interned) {
        const auto& metadata = stored.metadata;
        indices.push_back(
            intern(metadata.bundleIdentifier, metadata.source, metadata.networkID, metadata.networkScope));
    }
    return indices;
}

std::vector<TrafficLedger::MetadataIndex> TrafficLedger::addAll(const TrafficLedger& other) {
    auto indices = internAll(other);
    for (const auto& [minute, rows] : other.rowsByMinute) {
        for (const auto& row : rows->rows) {
            // other's index is translated to this ledger's before the row is added.
            addRow(minute, indices[row.metadata], row.totals);
        }
    }
    return indices;
}

std::vector<TrafficLedger::MetadataIndex> TrafficLedger::addAll(TrafficLedger&& other) {
    auto indices = internAll(other);
    while (!other.rowsByMinute.empty()) {
        // Extracting the node moves the minute's shared rows without copying them.
        auto minute = other.rowsByMinute.extract(other.rowsByMinute.begin());
        // May copy the rows when other's snapshot shares them, so rewriting the indices leaves
        // that snapshot unchanged.
        auto& rows = other.changeableRows(minute.mapped());
        for (auto& row : rows) {
            row.metadata = indices[row.metadata];
        }
        const auto held = rowsByMinute.lower_bound(minute.key());
        if (held != rowsByMinute.end() && held->first == minute.key()) {
            for (const auto& row : rows) {
                addRow(minute.key(), row.metadata, row.totals);
            }
            continue;
        }
        // Translated indices need not keep other's order, so the rows are sorted again.
        std::sort(rows.begin(), rows.end(), byMetadata);
        // After changeableRows the rows belong to no snapshot, so they take this ledger's
        // generation and can change in place later.
        minute.mapped()->generation = generation;
        dayChanged(minute.key());
        rowCount += rows.size();
        rowsByMinute.insert(held, std::move(minute));
    }
    // Also clears other's interned tables, so every index of other is stale afterwards.
    other.removeAll();
    return indices;
}

TrafficLedger::Rows& TrafficLedger::changeableRows(std::shared_ptr<MinuteRows>& minute) {
    // A null pointer gets new empty rows. Rows from an older generation are copied, and the
    // snapshot keeps the old pointer.
    if (!minute) {
        minute = std::make_shared<MinuteRows>(MinuteRows{generation, {}});
    } else if (minute->generation != generation) {
        minute = std::make_shared<MinuteRows>(MinuteRows{generation, minute->rows});
    }
    return minute->rows;
}

TrafficLedger::Snapshot TrafficLedger::snapshot() {
    Snapshot snapshot;
    snapshot.minutes.reserve(rowsByMinute.size());
    for (const auto& [minute, rows] : rowsByMinute) {
        // Shares each minute's pointer without copying its rows.
        snapshot.minutes.emplace_back(minute, rows);
    }
    snapshot.encodedMembers.reserve(interned.size());
    for (const auto& metadata : interned) {
        snapshot.encodedMembers.push_back(metadata.encodedMembers);
    }
    // From now on the minutes are the snapshot's too.
    ++generation;
    return snapshot;
}

void TrafficLedger::removeMinutesBefore(std::int64_t minute) {
    // The rows of the minutes being cut come off rowCount before they are erased.
    const auto last = rowsByMinute.lower_bound(minute);
    for (auto it = rowsByMinute.begin(); it != last; ++it) {
        rowCount -= it->second->rows.size();
    }
    rowsByMinute.erase(rowsByMinute.begin(), last);
    // Whole days before the cut go; the day it falls in keeps only some of its minutes.
    while (!totalsByDay.empty() && totalsByDay.begin()->first + dayLength <= minute) {
        totalsByDay.erase(totalsByDay.begin());
    }
    if (!totalsByDay.empty() && totalsByDay.begin()->first < minute) {
        totalsByDay.begin()->second.current = false;
    }
}

void TrafficLedger::removeAll() {
    rowsByMinute.clear();
    totalsByDay.clear();
    rowCount = 0;
    // Clearing the tables restarts indices at 0, so no index taken earlier stays valid.
    interned.clear();
    internedBytes = 0;
    metadataByHash.clear();
    owners.clear();
    ownersByHash.clear();
    identifiers.clear();
    identifiersByHash.clear();
}

// The day's totals, summed again from its minutes when they are stale.
const TrafficLedger::Rows& TrafficLedger::currentTotals(Days::iterator day) {
    DayTotals& totals = day->second;
    if (totals.current) {
        return totals.rows;
    }
    // The scratch slots grow to one per metadata index. dayCounted is all zero between calls,
    // because each slot used is reset below.
    daySums.resize(interned.size());
    dayCounted.resize(interned.size());
    dayIndices.clear();
    // The day's minutes are those from its start up to, but not including, the next day's start.
    const auto end = rowsByMinute.lower_bound(day->first + dayLength);
    for (auto minute = rowsByMinute.lower_bound(day->first); minute != end; ++minute) {
        for (const auto& row : minute->second->rows) {
            if (dayCounted[row.metadata] == 0) {
                dayCounted[row.metadata] = 1;
                daySums[row.metadata] = row.totals;
                dayIndices.push_back(row.metadata);
            } else {
                addTo(daySums[row.metadata], row.totals);
            }
        }
    }
    // Sorted so the day's rows keep index order.
    std::sort(dayIndices.begin(), dayIndices.end());
    totals.rows.clear();
    totals.rows.reserve(dayIndices.size());
    for (const auto index : dayIndices) {
        totals.rows.push_back(Row{index, daySums[index]});
        dayCounted[index] = 0;
    }
    totals.current = true;
    return totals.rows;
}

void TrafficLedger::refreshDayTotals() {
    for (auto day = totalsByDay.begin(); day != totalsByDay.end(); ++day) {
        currentTotals(day);
    }
}

// A slot is marked counted even when the row's totals are zero.
void TrafficLedger::addMinutes(std::int64_t first, std::int64_t last, WindowTotals& window) const {
    for (auto minute = rowsByMinute.lower_bound(first); minute != rowsByMinute.end() && minute->first <= last;
         ++minute) {
        for (const auto& row : minute->second->rows) {
            addTo(window.sums[row.metadata], row.totals);
            window.counted[row.metadata] = 1;
        }
    }
}

TrafficLedger::WindowTotals TrafficLedger::totalsOver(std::int64_t first, std::int64_t last) {
    // Sized to the current key count, so every row's index has a slot.
    WindowTotals window{std::vector<TrafficByteTotals>(interned.size()),
                        std::vector<char>(interned.size(), 0)};
    if (first > last) {
        return window;
    }
    // The whole days of the window: from the first day that starts in it to the last that ends in it.
    const std::int64_t from = first <= 0 ? 0 : (first >= daysEnd ? daysEnd : dayOf(first - 1) + dayLength);
    // The end of the last whole day at or before last; for example, last = 172 799 gives dayOf(172
    // 800) = 172 800, and last = 100 gives dayOf(101) = 0.
    const std::int64_t to = last < 0 ? 0 : dayOf(std::min(last, daysEnd - 1) + 1);
    // No whole day fits, for example first = 100 and last = 200 (from 86 400, to 0), so only
    // minutes are summed.
    if (from >= to) {
        addMinutes(first, last, window);
        return window;
    }
    if (first < from) {
        addMinutes(first, from - 1, window);
    }
    // Only days holding a row have an entry, so days with no entry add nothing.
    for (auto day = totalsByDay.lower_bound(from); day != totalsByDay.end() && day->first < to; ++day) {
        for (const auto& row : currentTotals(day)) {
            addTo(window.sums[row.metadata], row.totals);
            window.counted[row.metadata] = 1;
        }
    }
    // When the window ends on a day boundary, to is last + 1 and this range is empty.
    addMinutes(to, last, window);
    return window;
}

TrafficLedgerEntry TrafficLedger::entry(std::int64_t minute, const Row& row) const {
    const auto& metadata = interned[row.metadata].metadata;
    return TrafficLedgerEntry{minute,          metadata.bundleIdentifier, row.totals,
                              metadata.source, metadata.networkID,        metadata.networkScope};
}

std::vector<TrafficLedgerEntry> TrafficLedger::entries() const {
    std::vector<TrafficLedgerEntry> out;
    // rowCount is the exact number of entries, so the vector never grows.
    out.reserve(rowCount);
    for (const auto& [minute, rows] : rowsByMinute) {
        for (const auto& row : rows->rows) {
            out.push_back(entry(minute, row));
        }
    }
    return out;
}

} // namespace halvern
