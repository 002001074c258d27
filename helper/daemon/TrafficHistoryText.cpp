/*
 * Builds and applies the history texts for the traffic ledger and the detail records. The ledger
 * file is streamed out in chunks of about a mebibyte, while a details file is built by appending
 * records after an encoded head. Change texts are small objects whose entries or records are read
 * back through the record codings declared here. Applying them goes through the stores' own set
 * and remove, clamping ledger totals and handling detail removals before sets.
 */
#include "helper/daemon/TrafficHistoryText.h"

#include "helper/daemon/HistoryJournal.h"
#include "helper/daemon/TrafficLedgerEntry.h"

#include <algorithm>

namespace halvern {
namespace {

// Shapes of the change texts, decoded through the record codings below.
struct LedgerChanges {
    std::vector<TrafficLedgerEntry> entries;
};

struct DetailChanges {
    std::vector<TrafficDetailRecord> records;
    std::vector<TrafficDetailRecord> removed;
};

constexpr std::string_view recordsOpening = ",\"records\":[";
constexpr std::string_view arrayAndObjectClosing = "]}";

// The head's text with the records that `write` writes.
template <typename Write>
std::optional<std::string> closedDetailsFile(const TrafficDetailEncodingMetadata& head, const Write& write) {
    auto text = json::encode(head);
    if (!text) {
        return std::nullopt;
    }
    // The head is an encoded object, so its closing brace is dropped and the records array is
    // appended as one more member.
    text->pop_back();
    text->append(recordsOpening);
    try {
        json::Writer writer;
        // Into the head's own storage, at its limit megabytes; after its opening bracket the first record
        // takes no comma.
        writer.text().swap(*text);
        write(writer);
        // Closes both the records array and the head object whose brace was dropped.
        writer.text().append(arrayAndObjectClosing);
        return writer.take();
    } catch (const json::EncodingFailure&) {
        return std::nullopt;
    }
}

} // namespace
} // namespace halvern

namespace halvern::json {

template <>
struct Coding<LedgerChanges> : RecordCoding<LedgerChanges> {
    static constexpr auto fields = json::fields(required("entries", &LedgerChanges::entries));
};

template <>
struct Coding<DetailChanges> : RecordCoding<DetailChanges> {
    static constexpr auto fields = json::fields(required("records", &DetailChanges::records),
                                                required("removed", &DetailChanges::removed));
};

} // namespace halvern::json

namespace halvern {

bool TrafficHistoryText::writeLedgerFile(const TrafficLedger::Snapshot& ledger, std::string_view name,
                                         const Output& output, const std::function<bool()>& stillWanted) {
    // The buffer is output whenever it reaches 1 MiB. It is reserved at twice that, because one
    // minute's entry can push it past the threshold before it is flushed.
    constexpr std::size_t chunkSize = 1 << 20;
    std::string chunk;
    chunk.reserve(chunkSize * 2);
    chunk.append(R"({"schemaVersion":2,")");
    chunk.append(journal::nameMember);
    chunk.append("\":");
    // A name that cannot be encoded is written as an empty string.
    chunk.append(json::encode(std::string(name)).value_or("\"\""));
    chunk.append(R"(,"entries":[)");
    bool first = true;
    for (const auto& [minute, rows] : ledger.minutes) {
        // Minutes with no rows are skipped without a comma, so the array holds no empty entries.
        if (rows->rows.empty()) {
            continue;
        }
        if (!first) {
            chunk.push_back(',');
        }
        first = false;
        TrafficLedgerEncoding::encodeMinute(minute, rows->rows, ledger.encodedMembers, chunk);
        if (chunk.size() >= chunkSize) {
            // The caller can stop the write between chunks. Earlier chunks may already have been
            // output by then, and false tells the caller the text is incomplete.
            if (stillWanted && !stillWanted()) {
                return false;
            }
            output(chunk);
            chunk.clear();
        }
    }
    chunk.append(arrayAndObjectClosing);
    output(chunk);
    return true;
}

// Each row becomes its own one-row minute entry, so a minute may appear several times. Rows whose
// totals the ledger no longer has are left out.
std::string TrafficHistoryText::ledgerChanges(const TrafficLedger& ledger, std::span<const Row> rows) {
    std::string text = R"({"entries":[)";
    bool first = true;
    const auto membersOf = [&](std::uint32_t metadata) -> const std::string& {
        return *ledger.metadata(metadata).encodedMembers;
    };
    for (const auto& [minute, metadata] : rows) {
        const auto totals = ledger.totals(minute, metadata);
        if (!totals) {
            continue;
        }
        if (!first) {
            text.push_back(',');
        }
        first = false;
        const TrafficLedgerRow row{metadata, *totals};
        TrafficLedgerEncoding::encodeMinute(minute, std::span(&row, 1), membersOf, text);
    }
    text.append(arrayAndObjectClosing);
    return text;
}

bool TrafficHistoryText::applyLedgerChanges(std::string_view changes, TrafficLedger& ledger) {
    // Nothing is applied when the text does not decode. Negative totals are clamped before set, so
    // an inbound of -5 is stored as 0.
    const auto decoded = json::decode<LedgerChanges>(changes);
    if (!decoded) {
        return false;
    }
    for (const auto& entry : decoded->entries) {
        ledger.set(entry.minuteStart,
                   ledger.intern(entry.bundleIdentifier, entry.source, entry.networkID, entry.networkScope),
                   TrafficByteTotals{std::max<std::int64_t>(entry.totals.inbound, 0),
                                     std::max<std::int64_t>(entry.totals.outbound, 0)});
    }
    return true;
}

std::optional<std::string> TrafficHistoryText::detailsFile(const TrafficDetailEncodingMetadata& head,
                                                           const TrafficDetailRecords& records) {
    using Item = std::pair<const TrafficDetailRecords::Key*, const TrafficDetailRecords::Counts*>;
    // Records are written in minute order. std::sort is not stable, so records of the same minute
    // come in no defined order. The pointers stay valid because records is not modified during the
    // call.
    std::vector<Item> items;
    items.reserve(records.size());
    records.forEach([&](const TrafficDetailRecords::Key& key, const TrafficDetailRecords::Counts& counts) {
        items.emplace_back(&key, &counts);
    });
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.first->minuteStart < b.first->minuteStart; });
    return closedDetailsFile(head, [&](json::Writer& writer) {
        for (const auto& [key, counts] : items) {
            records.encode(writer, *key, *counts);
        }
    });
}

std::optional<std::string> TrafficHistoryText::detailsFile(const TrafficDetailEncodingMetadata& head,
                                                           const std::vector<TrafficDetailRecord>& records) {
    return closedDetailsFile(head, [&](json::Writer& writer) {
        for (const auto& record : records) {
            writer.value(record);
        }
    });
}

bool TrafficHistoryText::applyDetailChanges(std::string_view changes, TrafficDetailRecords& records) {
    // A text that does not decode changes nothing. Removals go first, so a key listed in both ends
    // up with the set record's counts.
    const auto decoded = json::decode<DetailChanges>(changes);
    if (!decoded) {
        return false;
    }
    for (const auto& record : decoded->removed) {
        records.remove(record);
    }
    for (const auto& record : decoded->records) {
        records.set(record);
    }
    return true;
}

} // namespace halvern
