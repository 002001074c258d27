#include "helper/daemon/TrafficLedgerFileLoading.h"

#include "helper/daemon/HistoryJournal.h"
#include "helper/daemon/TrafficLedgerDocumentReader.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace halvern {
namespace {

// Each reader's piece of text: small enough to stay in the processor's nearer caches with the keys
// it is compared against.
constexpr std::size_t pieceBytes = 128 << 10;

// Puts the entries of a ledger file into a ledger as they are read: duplicate keys add up,
// negative counts count as 0. The file holds a minute's rows together, so they are gathered and
// the minute made at once at its final size rather than grown row by row.
class LedgerLoader final : public TrafficLedgerEntrySink {
public:
    explicit LedgerLoader(TrafficLedger& ledger) : ledger(ledger) {}

    void restart() override {
        ledger.removeAll();
        known.clear();
        minuteRows.clear();
    }

    void entry(const TrafficLedgerEntry& entry) override {
        addRow(entry.minuteStart, intern(entry), entry.totals);
    }

    // A year of rows holds a few thousand keys: each is looked up once.
    void repeatedEntry(const TrafficLedgerEntry& entry, std::size_t key) override {
        if (key >= known.size()) {
            known.resize(key + 1);
        }
        auto& metadata = known[key];
        if (!metadata) {
            metadata = intern(entry);
        }
        addRow(entry.minuteStart, *metadata, entry.totals);
    }

    void member(std::string_view name, std::string_view value) override {
        if (name == journal::nameMember) {
            journalName = json::decode<std::string>(value);
        }
    }

    // Adds the rows still gathered.
    void finish() {
        ledger.add(minute, TrafficLedger::Rows(minuteRows.begin(), minuteRows.end()));
        minuteRows.clear();
    }

    // The name the file has for its journal: of the last such member.
    std::optional<std::string> journalName;

private:
    TrafficLedger::MetadataIndex intern(const TrafficLedgerEntry& entry) {
        return ledger.intern(entry.bundleIdentifier, entry.source, entry.networkID, entry.networkScope);
    }

    void addRow(std::int64_t rowMinute, TrafficLedger::MetadataIndex metadata,
                const TrafficByteTotals& totals) {
        if (rowMinute != minute) {
            finish();
            minute = rowMinute;
        }
        minuteRows.push_back(
            TrafficLedger::Row{metadata, TrafficByteTotals{std::max<std::int64_t>(totals.inbound, 0),
                                                           std::max<std::int64_t>(totals.outbound, 0)}});
    }

    TrafficLedger& ledger;
    // The metadata of each repeated key seen since the last restart.
    std::vector<std::optional<TrafficLedger::MetadataIndex>> known;
    // The rows read of `minute` that are not in the ledger yet.
    std::int64_t minute = 0;
    std::vector<TrafficLedger::Row> minuteRows;
};

// The input read from `offset` on, which moves as it is read.
TrafficLedgerDocumentReader::Source readFrom(TrafficLedgerStore::Input& input, std::uint64_t& offset,
                                             const std::atomic<bool>& stopped) {
    return [&input, &offset, &stopped](char* into, std::size_t room) -> std::optional<std::size_t> {
        if (stopped) {
            return std::nullopt;
        }
        const auto count = input.readAt(offset, into, room);
        if (count) {
            offset += *count;
        }
        return count;
    };
}

// Where a second reader can start: an entry as the helper writes it, after the middle of the file.
// A guess, as the text found may lie inside a string: the first reader checks that an entry starts
// there before it takes what the second read.
std::optional<std::uint64_t> secondPieceStart(TrafficLedgerStore::Input& input) {
    constexpr std::string_view between = R"(},{"minuteStart":)";
    const auto middle = input.size() / 2;
    std::string window(std::size_t{1} << 16, '\0');
    const auto count = input.readAt(middle, window.data(), window.size());
    if (!count) {
        return std::nullopt;
    }
    const auto found = std::string_view(window.data(), *count).find(between);
    if (found == std::string_view::npos) {
        return std::nullopt;
    }
    return middle + found + 2;
}

bool loadInOnePiece(TrafficLedgerStore::Input& input, LedgerLoader& loader,
                    const std::atomic<bool>& stopped) {
    TrafficLedgerDocumentReader reader(
        [&](char* into, std::size_t room) -> std::optional<std::size_t> {
            if (stopped) {
                return std::nullopt;
            }
            return input.read(into, room);
        },
        loader, pieceBytes);
    return reader.read();
}

// The second half's entries go into a ledger of their own, on a thread of their own; when the
// first reader reaches them, that ledger's minutes join its ledger, in file order as one reader
// would have put them.
bool loadInTwoPieces(TrafficLedgerStore::Input& input, TrafficLedger& ledger, LedgerLoader& loader,
                     std::uint64_t secondStart, const std::atomic<bool>& stopped) {
    std::atomic<bool> abandoned = false;
    TrafficLedger secondLedger;
    std::optional<std::uint64_t> secondEnd;
    std::uint64_t secondOffset = secondStart;
    std::jthread second([&] {
        LedgerLoader secondLoader(secondLedger);
        TrafficLedgerDocumentReader reader(readFrom(input, secondOffset, abandoned), secondLoader,
                                           pieceBytes);
        try {
            secondEnd = reader.readEntriesFrom(secondStart);
            secondLoader.finish();
        } catch (...) {
            secondEnd.reset();
        }
    });
    const auto stopSecond = [&] {
        if (second.joinable()) {
            abandoned = true;
            second.join();
        }
    };

    std::uint64_t offset = 0;
    TrafficLedgerDocumentReader reader(readFrom(input, offset, stopped), loader, pieceBytes);
    reader.handOverAt(secondStart, [&]() -> std::optional<std::uint64_t> {
        second.join();
        if (!secondEnd || stopped) {
            return std::nullopt;
        }
        loader.finish();
        ledger.addAll(std::move(secondLedger));
        offset = *secondEnd;
        return secondEnd;
    });
    bool read = false;
    try {
        read = reader.read();
    } catch (...) {
        stopSecond();
        throw;
    }
    stopSecond();
    return read;
}

} // namespace

bool loadLedgerFile(TrafficLedgerStore::Input& input, TrafficLedger& ledger, const std::atomic<bool>& stopped,
                    std::optional<std::string>* name, std::uint64_t twoPiecesFrom) {
    LedgerLoader loader(ledger);
    std::optional<std::uint64_t> secondStart;
    if (input.size() >= twoPiecesFrom && std::thread::hardware_concurrency() > 1) {
        secondStart = secondPieceStart(input);
    }
    const bool read = secondStart ? loadInTwoPieces(input, ledger, loader, *secondStart, stopped)
                                  : loadInOnePiece(input, loader, stopped);
    loader.finish();
    if (!read || stopped) {
        ledger.removeAll();
        return false;
    }
    if (name) {
        *name = loader.journalName;
    }
    // While the daemon's queue goes on with its calls, rather than at the first usage query.
    ledger.refreshDayTotals();
    return true;
}

} // namespace halvern
