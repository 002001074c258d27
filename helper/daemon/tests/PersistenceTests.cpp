#include "helper/daemon/TrafficLedger.h"
#include "helper/daemon/TrafficMinuteEncodingCache.h"
#include "helper/daemon/tests/DaemonFixture.h"

#include <limits>
#include <sys/stat.h>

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

TEST_F(Persistence, AResetDuringTheDelayLeavesEmptyFilesBehind) {
    ASSERT_TRUE(record({connected(marchTenth, "a", 1, "example.com")}));
    ASSERT_TRUE(reset());
    EXPECT_FALSE(std::filesystem::exists(ledgerFile()));
    advance(2);
    EXPECT_EQ(readFile(ledgerFile()), R"({"schemaVersion":2,"entries":[]})");
    EXPECT_EQ(readFile(detailsFile()),
              R"({"schemaVersion":1,"policy":{"recordsDomains":true,"retentionDays":7},"records":[]})");
}

TEST_F(Persistence, ALedgerThatCannotBeWrittenStopsTheWriteWithOneErrorLine) {
    static std::vector<std::string> errors;
    errors.clear();
    const auto previous = setLogSink([](Logger::Level level, std::string_view line) {
        if (level == Logger::Level::error) {
            errors.emplace_back(line);
        }
    });
    ASSERT_TRUE(record({connected(marchTenth, "a", 1, "example.com")}));
    // A folder in the ledger file's place: nothing can be renamed over it.
    std::filesystem::create_directories(ledgerFile() / "blocker");
    advance(2);
    EXPECT_FALSE(std::filesystem::exists(detailsFile()));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Traffic helper could not persist its ledger: "), std::string::npos)
        << errors[0];

    // Nothing is retried; the next change writes both files in full.
    std::filesystem::remove_all(ledgerFile());
    advance(10);
    EXPECT_FALSE(std::filesystem::exists(ledgerFile()));
    ASSERT_TRUE(record({connected(marchTenth + 1, "b", 2, "example.org")}));
    advance(2);
    EXPECT_EQ(json::decode<TrafficLedgerDocument>(readFile(ledgerFile()).value())->entries.size(), 2u);
    EXPECT_EQ(json::decode<TrafficDetailDocument>(readFile(detailsFile()).value())->records.size(), 2u);
    EXPECT_EQ(errors.size(), 1u);
    setLogSink(previous);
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

TEST(MinuteEncodingCache, KeepsTheNewestMinutesWithinItsBudgetAndStillWritesEverything) {
    // Ten minutes whose texts are all of one length.
    auto minuteStart = [](std::int64_t k) { return 6'000 + k * 60; };
    TrafficLedger ledger;
    for (std::int64_t k = 0; k < 10; ++k) {
        ledger.add(TrafficLedgerKey{minuteStart(k), "a", std::nullopt, std::nullopt, std::nullopt}, {k, 0});
    }
    auto expectedText = [&](std::int64_t fromK) {
        std::string text;
        for (std::int64_t k = fromK; k < 10; ++k) {
            if (k != fromK) {
                text.push_back(',');
            }
            TrafficLedgerEncoding::encodeMinute(ledger, minuteStart(k), text);
        }
        return text;
    };
    std::string one;
    TrafficLedgerEncoding::encodeMinute(ledger, minuteStart(0), one);
    TrafficMinuteEncodingCache cache(one.size() * 3 + 2);

    std::string first;
    cache.appendLedgerEntries(ledger, first);
    EXPECT_EQ(first, expectedText(0));
    EXPECT_EQ(cache.fragmentCount(), 3u);
    EXPECT_TRUE(cache.holds(minuteStart(9)) && cache.holds(minuteStart(8)) && cache.holds(minuteStart(7)));

    // A cached minute that changes is invalidated by its owner; removed minutes leave the cache.
    ledger.add(TrafficLedgerKey{minuteStart(9), "b", std::nullopt, std::nullopt, std::nullopt}, {1, 1});
    cache.invalidate(minuteStart(9));
    ledger.removeMinutesBefore(minuteStart(2));
    std::string second;
    cache.appendLedgerEntries(ledger, second);
    EXPECT_EQ(second, expectedText(2));
    // The newest minute now takes twice the room, so one minute fewer fits.
    EXPECT_EQ(cache.fragmentCount(), 2u);
    EXPECT_TRUE(cache.holds(minuteStart(9)) && cache.holds(minuteStart(8)));
    EXPECT_LE(cache.retainedBytes(), cache.budget());

    std::string third;
    cache.appendLedgerEntries(ledger, third);
    EXPECT_EQ(third, second);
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
        std::string text;
        TrafficLedgerEncoding::encodeMinute(ledger, minute, text);
        EXPECT_EQ(text.size(), TrafficLedgerEncoding::encodedMinuteLength(ledger, minute)) << minute;
    }
}

} // namespace
} // namespace halvern::testing
