#include "helper/daemon/TrafficDetailRecords.h"
#include "helper/daemon/TrafficLedger.h"
#include "helper/daemon/TrafficMinuteEncodingCache.h"
#include "helper/daemon/tests/CapturedLog.h"
#include "helper/daemon/tests/DaemonFixture.h"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace halvern::testing {
namespace {

// The inode of a file: every atomic write makes a new one.
ino_t inodeOf(const std::filesystem::path& file) {
    struct stat status {};
    return ::stat(file.c_str(), &status) == 0 ? status.st_ino : 0;
}

class Persistence : public DaemonFixture {
protected:
    Persistence() { start(); }

    // Lets time pass a second at a time, each second's writes done before the next: a write that
    // fails asks for its retry only once it has failed.
    void pass(int seconds) {
        for (int second = 0; second < seconds; ++second) {
            advance(1);
        }
    }

    static TrafficAccountingEvent connected(double t, std::string id, std::int64_t in, std::string host) {
        TrafficAccountingEvent e = event(t, std::move(id), in, 1);
        e.connection = connection(std::move(host), TrafficNetworkScope::internet,
                                  "0E4C1A52-3A0B-4C55-9F3E-2D8C1B7A6F10");
        e.source = evidence("process", "com.example.helper");
        return e;
    }
};

TEST_F(Persistence, WritesBothFilesOnceTwoSecondsAfterTheFirstChangeOfABurst) {
    ASSERT_TRUE(record({event(marchTenth, "a", 1, 0)}));
    advance(1.5);
    EXPECT_FALSE(std::filesystem::exists(ledgerFile()));
    for (int i = 0; i < 1'000; ++i) {
        ASSERT_TRUE(record({event(marchTenth + 1, "a", 1, 0)}));
    }
    advance(0.5);
    ASSERT_TRUE(std::filesystem::exists(ledgerFile()));
    ASSERT_TRUE(std::filesystem::exists(detailsFile()));
    const auto written = inodeOf(ledgerFile());
    const auto document = json::decode<TrafficLedgerDocument>(readFile(ledgerFile()).value());
    ASSERT_TRUE(document);
    ASSERT_EQ(document->entries.size(), 1u);
    EXPECT_EQ(document->entries[0].totals.inbound, 1'001) << "every change before the write is in it";

    advance(10);
    EXPECT_EQ(inodeOf(ledgerFile()), written) << "no change, no write";
    ASSERT_TRUE(record({event(marchTenth + 2, "a", 1, 0)}));
    advance(2);
    EXPECT_NE(inodeOf(ledgerFile()), written);
}

TEST_F(Persistence, WritesTheExactTextOfBothFiles) {
    const double base = marchTenth;
    ASSERT_TRUE(record({event(base + 120, "late", 3, 4), event(base, "a", 1, 2),
                        connected(base + 0.5, "b", 7, "example.com")}));
    advance(2);
    const auto ledger = readFile(ledgerFile()).value();
    const std::string prefix = R"({"schemaVersion":2,"entries":[)";
    ASSERT_EQ(ledger.substr(0, prefix.size()), prefix);
    const std::string entryA =
        R"({"minuteStart":1741608000,"totals":{"inbound":1,"outbound":2},"bundleIdentifier":"a"})";
    const std::string entryB =
        R"({"minuteStart":1741608000,"totals":{"inbound":7,"outbound":1},"bundleIdentifier":"b",)"
        R"("source":{"signingIdentifier":"com.example.helper","tokenKind":"process"},)"
        R"("networkID":"0E4C1A52-3A0B-4C55-9F3E-2D8C1B7A6F10","networkScope":"internet"})";
    const std::string late =
        R"({"minuteStart":1741608120,"totals":{"inbound":3,"outbound":4},"bundleIdentifier":"late"})";
    // Entries of one minute stand together in any order; minutes ascend.
    EXPECT_TRUE(ledger == prefix + entryA + "," + entryB + "," + late + "]}" ||
                ledger == prefix + entryB + "," + entryA + "," + late + "]}")
        << ledger;

    const auto details = readFile(detailsFile()).value();
    const auto expectedRecord = json::encode(daemon->snapshot().detailRecords.at(0)).value();
    EXPECT_EQ(details,
              R"({"schemaVersion":1,"policy":{"recordsDomains":true,"retentionDays":7},"records":[)" +
                  expectedRecord + "]}");
}

TEST_F(Persistence, PendingChangesAreWrittenAtOnceWhenTheHelperEnds) {
    ASSERT_TRUE(record({connected(marchTenth, "a", 1, "example.com")}));
    daemon->writePendingChanges();
    EXPECT_EQ(json::decode<TrafficLedgerDocument>(readFile(ledgerFile()).value())->entries.size(), 1u);
    EXPECT_EQ(json::decode<TrafficDetailDocument>(readFile(detailsFile()).value())->records.size(), 1u);
    EXPECT_FALSE(daemon->snapshot().persistScheduled);
}

TEST_F(Persistence, AResetDuringTheDelayLeavesEmptyFilesBehind) {
    ASSERT_TRUE(record({connected(marchTenth, "a", 1, "example.com")}));
    ASSERT_TRUE(reset());
    EXPECT_FALSE(std::filesystem::exists(ledgerFile()));
    advance(2);
    EXPECT_EQ(readFile(ledgerFile()), R"({"schemaVersion":2,"entries":[]})");
    EXPECT_EQ(readFile(detailsFile()),
              R"({"schemaVersion":1,"policy":{"recordsDomains":true,"retentionDays":7},"records":[]})");
}

TEST_F(Persistence, AFailedWriteIsTriedAgainWhileItsChangesArePending) {
    CapturedLog errors(CapturedLog::Keep::errors);
    ASSERT_TRUE(record({connected(marchTenth, "a", 1, "example.com")}));
    advance(2);
    const auto detailsBefore = readFile(detailsFile()).value();
    ASSERT_TRUE(record({connected(marchTenth + 60, "b", 2, "example.org")}));
    // A folder in the ledger file's place: nothing can be renamed over it, as on a full disk.
    std::filesystem::remove(ledgerFile());
    std::filesystem::create_directories(ledgerFile() / "blocker");
    advance(2);
    const auto first = errors.lines();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].find("Traffic helper could not persist its ledger: "), std::string::npos) << first[0];
    EXPECT_EQ(readFile(detailsFile()), detailsBefore) << "the details hold nothing the ledger file does not";

    // Tried again and again while it fails, less and less often: ten minutes give a few lines.
    pass(600);
    EXPECT_GT(errors.lines().size(), 5u);
    EXPECT_LT(errors.lines().size(), 20u);
    EXPECT_EQ(readFile(detailsFile()), detailsBefore);

    // Once the disk takes it again, the acknowledged changes reach both files without any new change.
    std::filesystem::remove_all(ledgerFile());
    const auto failures = errors.lines().size();
    pass(60);
    const auto written = json::decode<TrafficLedgerDocument>(readFile(ledgerFile()).value_or(""));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->entries.size(), 2u);
    const auto details = json::decode<TrafficDetailDocument>(readFile(detailsFile()).value_or(""));
    ASSERT_TRUE(details);
    EXPECT_EQ(details->records.size(), 2u);
    EXPECT_EQ(errors.lines().size(), failures);
    // Then nothing more is written until something changes.
    const auto inode = inodeOf(ledgerFile());
    pass(120);
    EXPECT_EQ(inodeOf(ledgerFile()), inode);
}

TEST_F(Persistence, WhatIsWrittenLoadsBackTheSameAfterARestart) {
    ASSERT_TRUE(
        record({connected(marchTenth - 600, "a", 5, "one.example.com"),
                connected(marchTenth - 590, "a", 6, "one.example.com"),
                connected(marchTenth, "b", 7, "two.example.com"), event(marchTenth, "c\"\\\u00e9", 8, 0)}));
    advance(2);
    // A change to a cached minute reaches the next write.
    ASSERT_TRUE(record({connected(marchTenth - 600, "a", 100, "one.example.com")}));
    advance(2);
    const auto before = daemon->snapshot();
    const auto ledgerText = readFile(ledgerFile());
    daemon.reset();

    start();
    const auto after = daemon->snapshot();
    EXPECT_EQ(after.entries, before.entries);
    auto sorted = [](std::vector<TrafficDetailRecord> records) {
        std::sort(records.begin(), records.end(),
                  [](const auto& a, const auto& b) { return json::encode(a) < json::encode(b); });
        return records;
    };
    EXPECT_EQ(sorted(after.detailRecords), sorted(before.detailRecords));
    EXPECT_EQ(after.detailDocument.policy, before.detailDocument.policy);
    advance(5);
    EXPECT_EQ(readFile(ledgerFile()), ledgerText) << "loading writes nothing";
}

// A store whose ledger writes wait until the test lets them go, as a year of ledger on a slow
// disk takes seconds.
class HeldLedgerWrites : public TrafficLedgerStore {
public:
    files::FileResult replace(const std::filesystem::path& file, const Content& content) override {
        if (file.filename() == TrafficLedgerDaemon::ledgerFileName) {
            std::unique_lock lock(mutex);
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        }
        return TrafficLedgerStore::replace(file, content);
    }
    bool waitUntilHeld() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return held; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
};

TEST_F(DaemonFixture, BatchesAreAnsweredWhileTheLedgerIsWrittenAndCountedOnce) {
    const auto store = std::make_shared<HeldLedgerWrites>();
    start(store);
    ASSERT_TRUE(record({event(marchTenth, "a", 100, 0)}));
    // The write falls due and is held.
    std::thread tick([&] { clock.advance(2); });
    ASSERT_TRUE(store->waitUntilHeld());

    // Were the answers to wait for the disk, the extension would time out and send the batch again.
    std::promise<bool> recorded;
    std::promise<std::optional<std::string>> used;
    daemon->recordLedgerEvents(json::encode(std::vector{event(marchTenth + 1, "a", 50, 0)}).value(),
                               [&](bool answer) { recorded.set_value(answer); });
    daemon->usageSince(0, 1e10,
                       [&](std::optional<std::string> answer) { used.set_value(std::move(answer)); });
    auto recordedAnswer = recorded.get_future();
    auto usedAnswer = used.get_future();
    const bool answered = recordedAnswer.wait_for(std::chrono::seconds(30)) == std::future_status::ready &&
                          usedAnswer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    store->release();
    tick.join();
    ASSERT_TRUE(answered) << "the answers waited for the ledger write";
    EXPECT_TRUE(recordedAnswer.get());
    const auto usage = json::decode<TrafficBridgeUsageReply>(usedAnswer.get().value());
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->totalsByIdentifier.at("a").inbound, 150);

    // The held write has the first batch; the next one has both, once.
    daemon->settle();
    EXPECT_EQ(
        json::decode<TrafficLedgerDocument>(readFile(ledgerFile()).value())->entries.at(0).totals.inbound,
        100);
    advance(2);
    EXPECT_EQ(
        json::decode<TrafficLedgerDocument>(readFile(ledgerFile()).value())->entries.at(0).totals.inbound,
        150);
}

// The details file follows the ledger file's write, taken at its start: what comes meanwhile must not be
// undone by it.
class DetailsWhileTheLedgerIsWritten : public DaemonFixture {
protected:
    ~DetailsWhileTheLedgerIsWritten() override { releaseTheWrite(); }

    // A connection with a server name recorded, and the write that follows held at the ledger file.
    void holdTheWriteOfANamedConnection() {
        start(store);
        TrafficAccountingEvent named = event(marchTenth, "a", 100, 0);
        named.connection = connection("example.com");
        ASSERT_TRUE(record({named}));
        tick = std::thread([this] { clock.advance(2); });
        ASSERT_TRUE(store->waitUntilHeld());
    }
    void releaseTheWrite() {
        store->release();
        if (tick.joinable()) {
            tick.join();
        }
    }

    const std::shared_ptr<HeldLedgerWrites> store = std::make_shared<HeldLedgerWrites>();
    std::thread tick;
};

TEST_F(DetailsWhileTheLedgerIsWritten, WaitForItAndAResetMeanwhileLeavesNoHistory) {
    holdTheWriteOfANamedConnection();
    EXPECT_FALSE(std::filesystem::exists(detailsFile()))
        << "written before the ledger file holds its traffic";
    std::promise<bool> reset;
    daemon->resetLedger([&](bool answer) { reset.set_value(answer); });
    releaseTheWrite();
    EXPECT_TRUE(reset.get_future().get());
    daemon->settle();
    EXPECT_FALSE(std::filesystem::exists(ledgerFile()));
    EXPECT_FALSE(std::filesystem::exists(detailsFile()));
}

TEST_F(DetailsWhileTheLedgerIsWritten, DoNotBringBackServerNamesClearedMeanwhile) {
    holdTheWriteOfANamedConnection();
    EXPECT_TRUE(clearNames());
    releaseTheWrite();
    daemon->settle();
    const auto hostnames = [&] {
        const auto written = json::decode<TrafficDetailDocument>(readFile(detailsFile()).value());
        std::vector<std::optional<std::string>> names;
        for (const auto& record : written.value().records) {
            names.push_back(record.connection.hostname);
        }
        return names;
    };
    EXPECT_EQ(hostnames(), std::vector<std::optional<std::string>>{std::nullopt});
    advance(2);
    EXPECT_EQ(hostnames(), std::vector<std::optional<std::string>>{std::nullopt});
}

TEST(MinuteEncodingCache, KeepsTheNewestMinutesWithinItsBudgetAndStillWritesEverything) {
    // Ten minutes whose texts are all of one length.
    auto minuteStart = [](std::int64_t k) { return 6'000 + k * 60; };
    TrafficLedger ledger;
    for (std::int64_t k = 0; k < 10; ++k) {
        ledger.add(TrafficLedgerKey{minuteStart(k), "a", std::nullopt, std::nullopt, std::nullopt}, {k, 0});
    }
    // The text of the ledger's minutes from the k-th on, encoded afresh.
    auto expectedText = [&](std::int64_t fromK) {
        std::string text;
        for (const auto& entry : ledger.entries()) {
            if (entry.minuteStart >= minuteStart(fromK)) {
                text += (text.empty() ? "" : ",") + json::encode(entry).value();
            }
        }
        return text;
    };
    TrafficMinuteEncodingCache cache(expectedText(9).size() * 3 + 2);

    std::string first;
    cache.appendLedgerEntries(ledger.snapshot(), first);
    EXPECT_EQ(first, expectedText(0));
    EXPECT_EQ(cache.fragmentCount(), 3u);
    EXPECT_TRUE(cache.holds(minuteStart(9)) && cache.holds(minuteStart(8)) && cache.holds(minuteStart(7)));

    // A cached minute that changes is encoded again; removed minutes leave the cache. The
    // snapshot taken before the change still reads the rows as they were.
    auto before = ledger.snapshot();
    ledger.add(TrafficLedgerKey{minuteStart(9), "b", std::nullopt, std::nullopt, std::nullopt}, {1, 1});
    ledger.removeMinutesBefore(minuteStart(2));
    std::string stale;
    TrafficMinuteEncodingCache(0).appendLedgerEntries(before, stale);
    EXPECT_EQ(stale, first);
    std::string second;
    cache.appendLedgerEntries(ledger.snapshot(), second);
    EXPECT_EQ(second, expectedText(2));
    // The newest minute now takes twice the room, so one minute fewer fits.
    EXPECT_EQ(cache.fragmentCount(), 2u);
    EXPECT_TRUE(cache.holds(minuteStart(9)) && cache.holds(minuteStart(8)));
    EXPECT_LE(cache.retainedBytes(), cache.budget());

    std::string third;
    cache.appendLedgerEntries(ledger.snapshot(), third);
    EXPECT_EQ(third, second);
}

TEST(MinuteEncodingCache, ADetailMinuteWrittenIntoTheStorageOfADroppedOneHoldsOnlyItsOwnText) {
    TrafficLedger owners;
    TrafficDetailRecords records(owners);
    auto add = [&](std::int64_t minute, const std::string& hostname, std::uint32_t count) {
        for (std::uint32_t process = 1; process <= count; ++process) {
            TrafficDetailRecord record;
            record.minuteStart = minute;
            record.bundleIdentifier = "com.example.a";
            record.connection.hostname = hostname;
            record.connection.processID = process;
            record.inbound = 10;
            record.lastActivity = static_cast<double>(minute);
            records.add(record);
        }
    };
    // The text of every record, encoded afresh.
    auto expectedText = [&] {
        std::string text;
        EXPECT_TRUE(TrafficMinuteEncodingCache(1 << 20).appendDetailRecords(records, text));
        return text;
    };
    TrafficMinuteEncodingCache cache(1 << 20);
    add(60, "a-rather-long-host-name.example.com", 200);
    add(120, "b.example", 1);
    std::string first;
    ASSERT_TRUE(cache.appendDetailRecords(records, first));
    EXPECT_EQ(first, expectedText());

    // The long minute goes and a short one of another minute comes; then the short minute changes.
    records.clear();
    add(180, "c.example", 1);
    std::string second;
    ASSERT_TRUE(cache.appendDetailRecords(records, second));
    EXPECT_EQ(second, expectedText());
    add(180, "d.example", 2);
    cache.invalidate(180);
    std::string third;
    ASSERT_TRUE(cache.appendDetailRecords(records, third));
    EXPECT_EQ(third, expectedText());
}

TEST(MinuteEncodingCache, MeasuresAMinuteExactlyBeforeEncodingIt) {
    // The budget is kept by measuring minutes that are not encoded yet.
    TrafficLedger ledger;
    const auto largest = std::numeric_limits<std::int64_t>::max();
    TrafficSourceEvidence source;
    source.tokenKind = "process";
    source.executablePath = "/Applications/Caf\u00e9.app/Contents/MacOS/Caf\u00e9";
    for (const std::int64_t minute : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-60},
                                      std::int64_t{0}, std::int64_t{1'741'608'000}}) {
        ledger.add(TrafficLedgerKey{minute, "a\"\u00e9", source, "net", std::nullopt}, {largest, 0});
        ledger.add(TrafficLedgerKey{minute, "b", std::nullopt, std::nullopt, TrafficNetworkScope::local},
                   {9, 10});
        const auto snapshot = ledger.snapshot();
        const auto& rows = std::find_if(snapshot.minutes.begin(), snapshot.minutes.end(), [&](const auto& m) {
                               return m.first == minute;
                           })->second->rows;
        std::string text;
        TrafficLedgerEncoding::encodeMinute(minute, rows, snapshot.encodedMembers, text);
        EXPECT_EQ(text.size(),
                  TrafficLedgerEncoding::encodedMinuteLength(minute, rows, snapshot.encodedMembers))
            << minute;
    }
}

} // namespace
} // namespace halvern::testing
