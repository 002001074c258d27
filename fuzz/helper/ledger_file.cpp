// The ledger file read entry by entry, whole or in small pieces, gives exactly the entries of the
// whole document, and whatever it loads writes back as a file that loads into the same ledger.
#include "helper/daemon/TrafficHistoryText.h"
#include "helper/daemon/TrafficLedger.h"
#include "helper/daemon/TrafficLedgerDocumentReader.h"
#include "helper/daemon/TrafficLedgerEntry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace halvern;

namespace {

struct Collected final : TrafficLedgerEntrySink {
    std::vector<TrafficLedgerEntry> entries;
    void restart() override { entries.clear(); }
    void entry(const TrafficLedgerEntry& entry) override { entries.push_back(entry); }
};

struct Loaded final : TrafficLedgerEntrySink {
    TrafficLedger ledger;
    void restart() override { ledger.removeAll(); }
    void entry(const TrafficLedgerEntry& entry) override {
        ledger.add(entry.key(), TrafficByteTotals{std::max<std::int64_t>(entry.totals.inbound, 0),
                                                  std::max<std::int64_t>(entry.totals.outbound, 0)});
    }
};

// The entries of a ledger as a set: within a minute the ledger keeps its rows in the order their
// keys were first seen, which a file written in minute order need not repeat.
std::vector<std::string> entrySet(const TrafficLedger& ledger) {
    std::vector<std::string> texts;
    for (const auto& entry : ledger.entries()) {
        texts.push_back(json::encode(entry).value());
    }
    std::sort(texts.begin(), texts.end());
    return texts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto expected = json::decode<TrafficLedgerDocument>(text);
    Collected collected;
    const bool read = readLedgerDocument(text, collected);
    if (read != expected.has_value() ||
        (read && json::encode(collected.entries) != json::encode(expected->entries))) {
        std::abort();
    }
    // In pieces of a few bytes, into a buffer that must grow and move what it holds.
    const std::size_t piece = 1 + size % 7;
    std::size_t offset = 0;
    Collected pieces;
    TrafficLedgerDocumentReader reader(
        [&](char* into, std::size_t room) -> std::optional<std::size_t> {
            const auto count = std::min({room, piece, size - offset});
            std::memcpy(into, data + offset, count);
            offset += count;
            return count;
        },
        pieces, 16);
    if (reader.read() != read || (read && json::encode(pieces.entries) != json::encode(collected.entries))) {
        std::abort();
    }
    if (!read) {
        return 0;
    }
    Loaded loaded;
    readLedgerDocument(text, loaded);
    std::string written;
    TrafficHistoryText::writeLedgerFile(loaded.ledger.snapshot(), "name",
                                        [&](std::string_view piece) { written.append(piece); });
    Loaded again;
    if (!readLedgerDocument(written, again) || entrySet(again.ledger) != entrySet(loaded.ledger)) {
        std::abort();
    }
    return 0;
}
