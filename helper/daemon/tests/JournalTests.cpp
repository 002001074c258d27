#include "helper/daemon/HistoryJournal.h"
#include "helper/daemon/tests/CountingStore.h"
#include "helper/daemon/tests/DaemonFixture.h"
#include "helper/daemon/tests/WrittenHistory.h"
#include "tests/support/CapturedLog.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <sys/stat.h>

namespace halvern::testing {
namespace {

TEST(HistoryJournal, UsesTheWholeLinesOfAJournalThatFollowsTheFileNamed) {
    const auto opening = journal::opening("N1");
    // Longer than a piece of the reading.
    const std::string longLine = "{\"a\":\"" + std::string(3 << 20, 'x') + "\"}";
    struct Case {
        const char* name;
        std::optional<std::string> text;
        std::vector<std::string> changes;
        bool appendable;
        bool cutShort = false;
        bool problem = false;
    };
    const std::vector<Case> cases{
        {"the opening alone", opening, {}, true},
        {"two lines", opening + "{\"a\":1}\n{\"b\":2}\n", {"{\"a\":1}", "{\"b\":2}"}, true},
        {"a long line", opening + longLine + "\n", {longLine}, true},
        {"the last write cut short", opening + "{\"a\":1}\n{\"b\"", {"{\"a\":1}"}, false, true},
        {"a line that does not read",
         opening + "{\"a\":1}\nbad\n{\"b\":2}\n",
         {"{\"a\":1}"},
         false,
         false,
         true},
        {"the opening cut short", opening.substr(0, 5), {}, false, true},
        {"of another file", journal::opening("N0") + "{\"a\":1}\n", {}, false},
        {"without an opening", "{\"a\":1}\n", {}, false},
        {"empty", "", {}, false},
        {"none", std::nullopt, {}, false},
    };
    TemporaryRoot root;
    const auto file = root.path() / "history.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(journal::of(file));
        if (c.text) {
            std::ofstream(journal::of(file), std::ios::binary) << *c.text;
        }
        std::vector<std::string> changes;
        TrafficLedgerStore store;
        const auto replayed = journal::replay(store, file, 64 << 20, "N1", [&](std::string_view line) {
            if (line == "bad") {
                return false;
            }
            changes.emplace_back(line);
            return true;
        });
        EXPECT_EQ(changes, c.changes);
        EXPECT_EQ(replayed.appendable, c.appendable);
        EXPECT_EQ(replayed.cutShort, c.cutShort);
        EXPECT_EQ(!replayed.problem.empty(), c.problem) << replayed.problem;
        if (c.appendable) {
            EXPECT_EQ(replayed.length, c.text->size()) << "where the next line goes";
        }
    }
}

class HistoryWrites : public DaemonFixture {
protected:
    // Traffic of `count` connections, each of a process of its own numbered from `first`, now.
    std::vector<TrafficAccountingEvent> connections(std::uint32_t first, std::uint32_t count,
                                                    std::int64_t inbound = 1'000) const {
        std::vector<TrafficAccountingEvent> events;
        for (std::uint32_t process = first; process < first + count; ++process) {
            TrafficAccountingEvent e = event(clock.wall(), "com.example.app", inbound, 10);
            e.connection = connection("server.example.com");
            e.connection->processID = process;
            events.push_back(e);
        }
        return events;
    }

    static std::vector<TrafficDetailRecord> sorted(std::vector<TrafficDetailRecord> records) {
        std::sort(records.begin(), records.end(),
                  [](const auto& a, const auto& b) { return json::encode(a) < json::encode(b); });
        return records;
    }
    // Stops the helper as a crash would, writing nothing more, and starts it again from its files.
    void restart(std::shared_ptr<TrafficLedgerStore> store = nullptr) {
        daemon->settle();
        daemon.reset();
        start(std::move(store));
    }
    void expectSameHistory(const TrafficLedgerDaemon::Snapshot& before) {
        const auto after = daemon->snapshot();
        EXPECT_EQ(json::encode(after.entries), json::encode(before.entries));
        EXPECT_EQ(json::encode(sorted(after.detailRecords)), json::encode(sorted(before.detailRecords)));
    }
};

TEST_F(HistoryWrites, CostWhatChangedNotWhatTheHistoryHolds) {
    // The bytes written for ten new connections, with 100 and with 20,000 connections held (the most kept:
    // every new one then makes the oldest go).
    std::map<std::uint32_t, std::uint64_t> bytesPerWrite;
    for (const std::uint32_t held : {100u, 20'000u}) {
        const auto store = std::make_shared<CountingStore>();
        const auto folder = container() / std::to_string(held);
        std::filesystem::create_directories(folder);
        daemon = TrafficLedgerDaemon::create(folder / TrafficLedgerDaemon::ledgerFileName, store);
        daemon->waitUntilLoaded();
        ASSERT_TRUE(record(connections(0, held)));
        advance(2);
        ASSERT_EQ(daemon->snapshot().detailRecords.size(), held);
        store->bytes = 0;
        constexpr std::uint32_t writes = 10;
        for (std::uint32_t write = 0; write < writes; ++write) {
            ASSERT_TRUE(record(connections(held + write * 10, 10)));
            advance(2);
        }
        bytesPerWrite[held] = store->bytes / writes;
        EXPECT_EQ(written::details(folder / TrafficLedgerDaemon::detailsFileName)->records.size(),
                  std::min(held + writes * 10, 20'000u));
    }
    // Those that go are written as gone, as many as come.
    EXPECT_LT(bytesPerWrite[20'000], 3 * bytesPerWrite[100])
        << bytesPerWrite[100] << " bytes a write with 100 connections held, " << bytesPerWrite[20'000]
        << " with 20,000";
}

TEST_F(HistoryWrites, TheJournalNeverOutgrowsItsFileForLong) {
    start();
    // The same connections again and again: each write adds a line of them all, the history stays as large.
    for (int write = 0; write < 40; ++write) {
        ASSERT_TRUE(record(connections(0, 300)));
        advance(2);
        for (const auto& file : {ledgerFile(), detailsFile()}) {
            const auto fileBytes = std::filesystem::file_size(file);
            const auto journalBytes = std::filesystem::file_size(journal::of(file));
            // At most one line past the bound before the next write writes the file whole.
            EXPECT_LT(journalBytes,
                      std::max<std::uintmax_t>(fileBytes, StoredHistory::smallestJournalWorthAWhole) +
                          fileBytes + 4'096)
                << file << " at write " << write;
        }
    }
    const auto before = daemon->snapshot();
    std::int64_t inbound = 0;
    for (const auto& r : before.detailRecords) {
        inbound += r.inbound;
    }
    EXPECT_EQ(inbound, 40 * 300 * 1'000);
    restart();
    expectSameHistory(before);
}

TEST_F(HistoryWrites, LoadBackExactlyWhatWasRecordedRemovalsIncluded) {
    start();
    // Connections of nearly a day ago, which the 1-day history keeps for a few seconds more.
    ASSERT_TRUE(publish({}, TrafficHistoryPolicy{true, 1, std::nullopt, std::nullopt}));
    for (auto e : connections(50'000, 3)) {
        e.timestamp -= 86'400 - 30;
        ASSERT_TRUE(record({e}));
    }
    ASSERT_TRUE(record(connections(0, 100)));
    advance(2);
    // Some change; then those of a day ago go; then so many come that as many of the oldest go.
    ASSERT_TRUE(record(connections(10, 5, 7)));
    advance(2);
    clock.advance(60);
    ASSERT_TRUE(record(connections(200, 1)));
    advance(2);
    ASSERT_TRUE(record(connections(1'000, 20'000)));
    advance(2);
    const auto before = daemon->snapshot();
    ASSERT_EQ(before.detailRecords.size(), 20'000u);
    EXPECT_EQ(std::count_if(before.detailRecords.begin(), before.detailRecords.end(),
                            [](const auto& r) { return r.connection.processID < 1'000; }),
              0);
    EXPECT_EQ(json::encode(sorted(written::details(detailsFile())->records)),
              json::encode(sorted(before.detailRecords)));
    restart();
    expectSameHistory(before);
}

TEST_F(HistoryWrites, AWriteCutShortLosesNothingWrittenBeforeIt) {
    CapturedLog log;
    start();
    ASSERT_TRUE(record(connections(0, 2)));
    advance(2);
    ASSERT_TRUE(record(connections(2, 2)));
    advance(2);
    const auto before = daemon->snapshot();
    daemon->settle();
    // As the end of the process in the middle of the next writes leaves the journals.
    for (const auto& file : {ledgerFile(), detailsFile()}) {
        std::ofstream(journal::of(file), std::ios::app | std::ios::binary)
            << R"({"entries":[{"minuteStart":17416)";
    }
    restart();
    expectSameHistory(before);
    const auto said = log.lines();
    EXPECT_EQ(std::count_if(
                  said.begin(), said.end(),
                  [](const std::string& line) { return line.find("was cut short") != std::string::npos; }),
              2);

    // What comes next is written as the whole files, after which it loads as well.
    const auto ledgerText = readFile(ledgerFile());
    ASSERT_TRUE(record(connections(4, 2)));
    advance(2);
    EXPECT_NE(readFile(ledgerFile()), ledgerText);
    const auto after = daemon->snapshot();
    EXPECT_EQ(after.detailRecords.size(), 6u);
    restart();
    expectSameHistory(after);
}

// A store whose next append to the details journal writes half its text and fails, as a full disk may.
class CutShortStore : public TrafficLedgerStore {
public:
    files::FileResult append(const std::filesystem::path& file, std::string_view text) override {
        if (cutNext && file.filename() == journal::of(TrafficLedgerDaemon::detailsFileName)) {
            cutNext = false;
            (void)TrafficLedgerStore::append(file, text.substr(0, text.size() / 2));
            return files::FileResult::failure(ENOSPC, "no space left");
        }
        return TrafficLedgerStore::append(file, text);
    }
    std::atomic<bool> cutNext{false};
};

TEST_F(HistoryWrites, AWriteThatFailsHalfWayIsWrittenAgainWhole) {
    CapturedLog errors(CapturedLog::Keep::errors);
    const auto store = std::make_shared<CutShortStore>();
    start(store);
    ASSERT_TRUE(record(connections(0, 2)));
    advance(2);
    ASSERT_TRUE(record(connections(2, 2)));
    store->cutNext = true;
    advance(2);
    EXPECT_EQ(errors.lines().size(), 1u);
    // Tried again without any new change, and never after the half line.
    advance(2);
    const auto before = daemon->snapshot();
    EXPECT_EQ(written::details(detailsFile())->records.size(), 4u);
    restart();
    expectSameHistory(before);
}

TEST_F(HistoryWrites, AJournalOlderThanItsFileIsNeverUsed) {
    start();
    ASSERT_TRUE(record(connections(0, 2)));
    advance(2);
    ASSERT_TRUE(record(connections(0, 2)));
    advance(2);
    const auto olderJournal = readFile(journal::of(detailsFile())).value();
    ASSERT_TRUE(clearNames());
    const auto before = daemon->snapshot();
    // As the end of the process between the new file and its journal leaves them.
    writeFile(journal::of(detailsFile()), olderJournal);
    restart();
    expectSameHistory(before);
    for (const auto& record : daemon->snapshot().detailRecords) {
        EXPECT_EQ(record.connection.hostname, std::nullopt) << "cleared names stay cleared";
    }
}

TEST_F(HistoryWrites, FilesWrittenWithoutAJournalLoadAndAreNextWrittenWhole) {
    TrafficDetailRecord stored{static_cast<std::int64_t>(marchTenth),
                               "com.example.old",
                               std::nullopt,
                               connection("old.example.com"),
                               5,
                               6,
                               marchTenth};
    writeFile(ledgerFile(), R"({"schemaVersion":2,"entries":[{"minuteStart":1741608000,"totals":)"
                            R"({"inbound":5,"outbound":6},"bundleIdentifier":"com.example.old"}]})");
    writeFile(
        detailsFile(),
        json::encode(TrafficDetailDocument{1, TrafficHistoryPolicy::defaultPolicy(), {stored}, std::nullopt})
            .value());
    // A journal that follows no file of the helper's.
    writeFile(journal::of(detailsFile()),
              journal::opening("") + R"({"records":[],"removed":[)" + json::encode(stored).value() + "]}\n");
    start();
    EXPECT_EQ(daemon->snapshot().detailRecords, std::vector<TrafficDetailRecord>{stored});
    ASSERT_TRUE(record(connections(0, 1)));
    advance(2);
    for (const auto& file : {ledgerFile(), detailsFile()}) {
        EXPECT_TRUE(written::nameOf(readFile(file).value())) << file;
    }
    const auto before = daemon->snapshot();
    EXPECT_EQ(before.entries.size(), 2u);
    EXPECT_EQ(before.detailRecords.size(), 2u);
    restart();
    expectSameHistory(before);
}

} // namespace
} // namespace halvern::testing
