#include "helper/daemon/TrafficLedgerFileLoading.h"
#include "tests/support/TemporaryRoot.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <map>

namespace halvern::testing {
namespace {

// A ledger file's text held in memory, readable at any offset from several threads.
class TextInput final : public TrafficLedgerStore::Input {
public:
    explicit TextInput(std::string text) : text(std::move(text)) {}
    std::optional<std::size_t> read(char* into, std::size_t room) override {
        const auto count = readAt(offset, into, room);
        offset += *count;
        return count;
    }
    std::string problem() const override { return {}; }
    std::uint64_t size() const override { return text.size(); }
    std::optional<std::size_t> readAt(std::uint64_t at, char* into, std::size_t room) override {
        const auto count = std::min<std::size_t>(room, text.size() - std::min<std::size_t>(at, text.size()));
        std::memcpy(into, text.data() + at, count);
        return count;
    }

private:
    const std::string text;
    std::size_t offset = 0;
};

// Byte totals by key (its members as the file holds them), inbound and outbound.
using KeyTotals = std::map<std::string, std::pair<std::int64_t, std::int64_t>>;

// Rows are 7 hours apart: the ledger spans days, which the second reader's half may add to.
constexpr std::int64_t rowSpacing = 25'200;
// The whole ledger, and a window from within one day to within another.
const std::vector<std::pair<std::int64_t, std::int64_t>> windows{{0, 100 * rowSpacing},
                                                                 {2 * rowSpacing + 60, 9 * rowSpacing}};

struct Loaded {
    bool read = false;
    std::vector<TrafficLedgerEntry> entries;
    std::vector<KeyTotals> windowTotals; // what the ledger sums over each window
    bool operator==(const Loaded&) const = default;
};

// The same, summed row by row.
std::vector<KeyTotals> summedRowByRow(const std::vector<TrafficLedgerEntry>& entries) {
    std::vector<KeyTotals> sums;
    for (const auto& [first, last] : windows) {
        auto& sum = sums.emplace_back();
        for (const auto& entry : entries) {
            if (first <= entry.minuteStart && entry.minuteStart <= last) {
                auto& totals = sum[TrafficLedgerEncoding::encodeMetadataMembers(
                    {entry.bundleIdentifier, entry.source, entry.networkID, entry.networkScope})];
                totals.first += entry.totals.inbound;
                totals.second += entry.totals.outbound;
            }
        }
    }
    return sums;
}

Loaded load(const std::string& text, std::uint64_t twoPiecesFrom) {
    TextInput input(text);
    TrafficLedger ledger;
    const std::atomic<bool> stopped = false;
    Loaded loaded;
    loaded.read = loadLedgerFile(input, ledger, stopped, nullptr, twoPiecesFrom);
    loaded.entries = ledger.entries();
    for (const auto& [first, last] : windows) {
        const auto window = ledger.totalsOver(first, last);
        auto& sums = loaded.windowTotals.emplace_back();
        for (std::size_t index = 0; index < window.sums.size(); ++index) {
            if (window.counted[index] != 0) {
                sums[*ledger.metadata(static_cast<TrafficLedger::MetadataIndex>(index)).encodedMembers] = {
                    window.sums[index].inbound, window.sums[index].outbound};
            }
        }
    }
    return loaded;
}

void expectTwoPiecesAsOne(const std::string& text) {
    SCOPED_TRACE(text);
    const auto one = load(text, std::numeric_limits<std::uint64_t>::max());
    const auto two = load(text, 0);
    EXPECT_EQ(one.read, two.read);
    EXPECT_EQ(json::encode(one.entries), json::encode(two.entries));
    EXPECT_EQ(one.windowTotals, summedRowByRow(one.entries));
    EXPECT_EQ(two.windowTotals, summedRowByRow(two.entries));
}

std::string row(int minute, int inbound, const std::string& rest) {
    return R"({"minuteStart":)" + std::to_string(minute * rowSpacing) + R"(,"totals":{"inbound":)" +
           std::to_string(inbound) + R"(,"outbound":2},)" + rest;
}

// Rows of a few keys over some minutes, one key twice in a minute, some counts negative.
std::vector<std::string> rows() {
    const std::vector<std::string> keys{
        R"("bundleIdentifier":"a","source":{"tokenKind":"none"},"networkScope":"local"})",
        R"("bundleIdentifier":"b","networkID":"0E4C1A52-3A0B-4C55-9F3E-2D8C1B7A6F10"})",
        R"("bundleIdentifier":"c"})",
    };
    std::vector<std::string> rows;
    for (int minute = 0; minute < 12; ++minute) {
        for (int k = 0; k < 3; ++k) {
            const auto key = minute == 3 && k == 2 ? 0 : (minute + k) % 3;
            rows.push_back(row(minute, minute % 5 == 4 ? -minute : minute * 10 + k, keys[key]));
        }
    }
    return rows;
}

std::string ledger(const std::vector<std::string>& rows, const std::string& tail = "") {
    std::string text = R"({"schemaVersion":2,"entries":[)";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        text += (i == 0 ? "" : ",") + rows[i];
    }
    return text + "]" + tail + "}";
}

// The second reader starts after the middle of the text: a leading member of every length moves the
// middle over every entry.
TEST(LedgerFileLoading, TwoPiecesLoadAsOneWhereverTheSecondStarts) {
    const auto good = rows();
    auto nested = good;
    // Where the second reader would start, the entry does not: it is inside another entry.
    nested[good.size() / 2] = row(6, 1, R"("bundleIdentifier":"a","x":[{},{"minuteStart":60}]})");
    auto malformed = good;
    malformed[good.size() * 3 / 4] = row(9, 1, R"("bundleIdentifier":"a"})").substr(0, 40);
    auto notAnEntry = good;
    notAnEntry[good.size() * 3 / 4] = row(9, 1, R"("bundleIdentifier":5})");
    const std::vector<std::string> texts{
        ledger(good),
        ledger(nested),
        ledger(malformed),
        ledger(notAnEntry),
        ledger(notAnEntry, R"(,"entries":[)" + good.front() + "]"),
        ledger(good, R"(,"entries":null)"),
        ledger(good).substr(0, ledger(good).size() - 2),
    };
    for (const auto& text : texts) {
        for (std::size_t pad = 0; pad < text.size(); pad += 97) {
            expectTwoPiecesAsOne(R"({"pad":")" + std::string(pad, ' ') + R"(",)" + text.substr(1));
        }
    }
    EXPECT_TRUE(load(ledger(good), 0).read);
}

TEST(LedgerFileLoading, AFileThatGrowsPastItsBoundIsNotRead) {
    const TemporaryFolder folder("halvern-ledger-loading");
    const auto file = folder.path() / "ledger.json";
    const auto text = ledger(rows());
    std::ofstream(file) << text;
    TrafficLedgerStore store;
    auto opened = store.open(file, text.size());
    ASSERT_TRUE(opened.input);
    std::ofstream(file, std::ios::app) << " ";
    TrafficLedger loaded;
    const std::atomic<bool> stopped = false;
    EXPECT_FALSE(loadLedgerFile(*opened.input, loaded, stopped, nullptr, 0));
    EXPECT_TRUE(loaded.empty());
    EXPECT_NE(opened.input->problem().find("grew past"), std::string::npos);
}

} // namespace
} // namespace halvern::testing
