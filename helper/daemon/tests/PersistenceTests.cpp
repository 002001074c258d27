/*
 * Tests how the daemon writes its ledger and details files. A burst of changes is written once,
 * two seconds after its first change: as a whole file the first time and as lines appended to a
 * journal after that. Other tests cover the exact JSON text of both files and their journal lines,
 * writing at once when the helper ends, retries with growing gaps after a failed write, and
 * reloading after a restart. HeldLedgerWrites blocks each whole-file replacement of the ledger, so
 * tests can record, query, reset or clear names while a write is in flight.
 */
#include "helper/daemon/HistoryJournal.h"
#include "helper/daemon/TrafficLedger.h"
#include "helper/daemon/tests/DaemonFixture.h"
#include "helper/daemon/tests/WrittenHistory.h"
#include "foundation/Uuid.h"
#include "tests/support/CapturedLog.h"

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
    // Yields 0 when stat fails, for example before the file exists.
    return ::stat(file.c_str(), &status) == 0 ? status.st_ino : 0;
}

class Persistence : public DaemonFixture {
protected:
    Persistence() { start(); }

    // Lets time pass a second at a time, each second's writes done before the next: a write that
    // fails asks for its retry only once it has failed.
    void pass(int seconds) {
        // The loop advances one second at a time rather than all at once, so a retry that a
        // failure schedules inside the span is itself reached within it.
        for (int second = 0; second < seconds; ++second) {
            advance(1);
        }
    }

    static TrafficAccountingEvent connected(double t, std::string id, std::int64_t in, std::string host) {
        TrafficAccountingEvent e = event(t, std::move(id), in, 1);
        // The connection gives the event an internet scope and a network ID, and the source is
        // process evidence, so the event's row carries every optional key member.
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
    // These later changes do not push the write back: it still falls due 2 s after the first
    // change, which is 0.5 s from here.
    for (int i = 0; i < 1'000; ++i) {
        ASSERT_TRUE(record({event(marchTenth + 1, "a", 1, 0)}));
    }
    advance(0.5);
    ASSERT_TRUE(std::filesystem::exists(ledgerFile()));
    ASSERT_TRUE(std::filesystem::exists(detailsFile()));
    const auto written = inodeOf(ledgerFile());
    const auto journal = journal::of(ledgerFile());
    const auto journalBytes = std::filesystem::file_size(journal);
    auto entries = written::ledger(ledgerFile());
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    // The 1,001 is the 1 from the first event plus 1,000 from the loop.
    EXPECT_EQ(entries->at(0).totals.inbound, 1'001) << "every change before the write is in it";

    advance(10);
    EXPECT_EQ(inodeOf(ledgerFile()), written) << "no change, no write";
    EXPECT_EQ(std::filesystem::file_size(journal), journalBytes);
    ASSERT_TRUE(record({event(marchTenth + 2, "a", 1, 0)}));
    advance(2);
    // The file keeps its inode, so the change went only to the journal; the journal grew, and
    // reading the file together with its journal gives 1,002.
    EXPECT_EQ(inodeOf(ledgerFile()), written) << "a change is not written as the whole file";
    EXPECT_GT(std::filesystem::file_size(journal), journalBytes);
    entries = written::ledger(ledgerFile());
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->at(0).totals.inbound, 1'002);
}

TEST_F(Persistence, WritesTheExactTextOfBothFilesAndOfTheirChanges) {
    const double base = marchTenth;
    // "a" and "b" share base's minute, while "late" is 120 s later and so forms its own minute.
    ASSERT_TRUE(record({event(base + 120, "late", 3, 4), event(base, "a", 1, 2),
                        connected(base + 0.5, "b", 7, "example.com")}));
    advance(2);
    const auto ledger = readFile(ledgerFile()).value();
    const auto ledgerName = written::nameOf(ledger).value_or("");
    // The name is a UUID in canonical text, since parsing it and printing it gives the same string
    // back.
    EXPECT_EQ(Uuid::parse(ledgerName)->text(), ledgerName) << "each whole write has a name of its own";
    const std::string prefix = R"({"schemaVersion":2,"journal":")" + ledgerName + R"(","entries":[)";
    ASSERT_EQ(ledger.substr(0, prefix.size()), prefix);
    // An entry without source, network or scope leaves those members out entirely.
    auto entryA = [](int inbound) {
        return R"({"minuteStart":1741608000,"totals":{"inbound":)" + std::to_string(inbound) +
               R"(,"outbound":2},"bundleIdentifier":"a"})";
    };
    // The source, network ID and scope of "b" come from connected(), which always sets outbound to
    // 1.
    auto entryB = [](int inbound, int outbound) {
        return R"({"minuteStart":1741608000,"totals":{"inbound":)" + std::to_string(inbound) +
               R"(,"outbound":)" + std::to_string(outbound) +
               R"(},"bundleIdentifier":"b",)"
               R"("source":{"signingIdentifier":"com.example.helper","tokenKind":"process"},)"
               R"("networkID":"0E4C1A52-3A0B-4C55-9F3E-2D8C1B7A6F10","networkScope":"internet"})";
    };
    const std::string late =
        R"({"minuteStart":1741608120,"totals":{"inbound":3,"outbound":4},"bundleIdentifier":"late"})";
    // Entries of one minute stand together in any order; minutes ascend.
    EXPECT_TRUE(ledger == prefix + entryA(1) + "," + entryB(7, 1) + "," + late + "]}" ||
                ledger == prefix + entryB(7, 1) + "," + entryA(1) + "," + late + "]}")
        << ledger;
    // A fresh journal holds a single line naming the whole file it follows.
    EXPECT_EQ(readFile(journal::of(ledgerFile())), R"({"follows":")" + ledgerName + "\"}\n");

    const auto details = readFile(detailsFile()).value();
    const auto detailsName = written::nameOf(details).value_or("");
    EXPECT_NE(detailsName, ledgerName);
    const auto expectedRecord = json::encode(daemon->snapshot().detailRecords.at(0)).value();
    // The details file has a name of its own, the policy, and the one record made by the named
    // connection of "b".
    EXPECT_EQ(details,
              R"({"schemaVersion":1,"policy":{"recordsDomains":true,"retentionDays":7},"journal":")" +
                  detailsName + R"(","records":[)" + expectedRecord + "]}");
    EXPECT_EQ(readFile(journal::of(detailsFile())), R"({"follows":")" + detailsName + "\"}\n");

    // The next write appends a line to each journal: every row and every detail record that changed.
    ASSERT_TRUE(record({event(base + 1, "a", 4, 0), connected(base + 2, "b", 1, "example.com")}));
    advance(2);
    EXPECT_EQ(readFile(ledgerFile()), ledger);
    const auto ledgerJournal = readFile(journal::of(ledgerFile())).value();
    const std::string opening = R"({"follows":")" + ledgerName + "\"}\n";
    const std::string changes = R"({"entries":[)";
    // Each changed row appears with its new running totals, not the increments: 1+4 gives 5 for
    // "a", and 7+1 with 1+1 gives 8 and 2 for "b".
    EXPECT_TRUE(ledgerJournal == opening + changes + entryA(5) + "," + entryB(8, 2) + "]}\n" ||
                ledgerJournal == opening + changes + entryB(8, 2) + "," + entryA(5) + "]}\n")
        << ledgerJournal;
    EXPECT_EQ(readFile(detailsFile()), details);
    const auto changedRecord = json::encode(daemon->snapshot().detailRecords.at(0)).value();
    // The details journal line lists the changed record and an empty list of removed ones.
    EXPECT_EQ(readFile(journal::of(detailsFile())), R"({"follows":")" + detailsName + "\"}\n" +
                                                        R"({"records":[)" + changedRecord +
                                                        R"(],"removed":[]})" + "\n");
}

TEST_F(Persistence, PendingChangesAreWrittenAtOnceWhenTheHelperEnds) {
    ASSERT_TRUE(record({connected(marchTenth, "a", 1, "example.com")}));
    // The files are written at once, with no time advanced.
    daemon->writePendingChanges();
    EXPECT_EQ(json::decode<TrafficLedgerDocument>(readFile(ledgerFile()).value())->entries.size(), 1u);
    EXPECT_EQ(json::decode<TrafficDetailDocument>(readFile(detailsFile()).value())->records.size(), 1u);
    EXPECT_FALSE(daemon->snapshot().persistScheduled);
}

TEST_F(Persistence, AResetDuringTheDelayLeavesEmptyFilesBehind) {
    ASSERT_TRUE(record({connected(marchTenth, "a", 1, "example.com")}));
    // The reset comes before the 2-second delay has run out, so nothing has been written yet.
    ASSERT_TRUE(reset());
    EXPECT_FALSE(std::filesystem::exists(ledgerFile()));
    advance(2);
    // After the delay the files exist but are empty, and the details file holds the default
    // policy.
    EXPECT_EQ(written::ledger(ledgerFile()), std::vector<TrafficLedgerEntry>{});
    const auto details = written::details(detailsFile());
    ASSERT_TRUE(details);
    EXPECT_TRUE(details->records.empty());
    EXPECT_EQ(details->policy, TrafficHistoryPolicy::defaultPolicy());
}

TEST_F(Persistence, AFailedWriteIsTriedAgainWhileItsChangesArePending) {
    // Only error log lines are kept, so they can be counted below.
    CapturedLog errors(CapturedLog::Keep::errors);
    ASSERT_TRUE(record({connected(marchTenth, "a", 1, "example.com")}));
    advance(2);
    const auto detailsBefore = written::details(detailsFile());
    ASSERT_TRUE(detailsBefore);
    // This change is still pending when the failure is set up.
    ASSERT_TRUE(record({connected(marchTenth + 60, "b", 2, "example.org")}));
    // A folder in the ledger journal's place: nothing can be appended to it, nor renamed over it, as on a
    // full disk.
    const auto journal = journal::of(ledgerFile());
    std::filesystem::remove(journal);
    // The directory is given a child so that it is not empty: an empty directory could simply be
    // removed.
    std::filesystem::create_directories(journal / "blocker");
    advance(2);
    const auto first = errors.lines();
    // Exactly one error is logged for the one failed attempt in these two seconds.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].find("Traffic helper could not persist its ledger: "), std::string::npos) << first[0];
    EXPECT_EQ(written::details(detailsFile()), detailsBefore)
        << "the details hold nothing the ledger file does not";

    // Tried again and again while it fails, less and less often: ten minutes give a few lines.
    pass(600);
    // Over 600 one-second steps, more than 5 and fewer than 20 failures show that the retries grow
    // further apart rather than coming every second or stopping.
    EXPECT_GT(errors.lines().size(), 5u);
    EXPECT_LT(errors.lines().size(), 20u);
    EXPECT_EQ(written::details(detailsFile()), detailsBefore);

    // Once the disk takes it again, the acknowledged changes reach both files without any new change.
    std::filesystem::remove_all(journal);
    const auto failures = errors.lines().size();
    // No new change is recorded: the retry alone writes the pending "b" row and its record within
    // 60 s, and logs no new error.
    pass(60);
    const auto entries = written::ledger(ledgerFile());
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 2u);
    const auto details = written::details(detailsFile());
    ASSERT_TRUE(details);
    EXPECT_EQ(details->records.size(), 2u);
    EXPECT_EQ(errors.lines().size(), failures);
    // Then nothing more is written until something changes.
    const auto inode = inodeOf(ledgerFile());
    const auto journalBytes = std::filesystem::file_size(journal);
    // Two quiet minutes leave both the inode and the journal size alone, because the successful
    // retry cleared everything that was pending.
    pass(120);
    EXPECT_EQ(inodeOf(ledgerFile()), inode);
    EXPECT_EQ(std::filesystem::file_size(journal), journalBytes);
}

TEST_F(Persistence, WhatIsWrittenLoadsBackTheSameAfterARestart) {
    // The identifier holds a quote, a backslash and é, which must survive escaping on write and
    // decoding on load.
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
    // The first daemon is gone before the second starts, so the second builds its state only from
    // the files.
    daemon.reset();

    start();
    const auto after = daemon->snapshot();
    EXPECT_EQ(after.entries, before.entries);
    // Detail records are sorted by their encoded text, so their order does not affect the
    // comparison.
    auto sorted = [](std::vector<TrafficDetailRecord> records) {
        std::sort(records.begin(), records.end(),
                  [](const auto& a, const auto& b) { return json::encode(a) < json::encode(b); });
        return records;
    };
    EXPECT_EQ(sorted(after.detailRecords), sorted(before.detailRecords));
    EXPECT_EQ(after.detailDocument.policy, before.detailDocument.policy);
    // Five seconds is past the two-second delay, so any write that loading had caused would have
    // happened by now.
    advance(5);
    EXPECT_EQ(readFile(ledgerFile()), ledgerText) << "loading writes nothing";
}

// A store whose ledger writes wait until the test lets them go, as a year of ledger on a slow
// disk takes seconds.
class HeldLedgerWrites : public TrafficLedgerStore {
public:
    // Only replacements of the file with the ledger's name wait, and they block the calling thread
    // until release; other files are replaced at once.
    files::FileResult replace(const std::filesystem::path& file, const Content& content) override {
        if (file.filename() == TrafficLedgerDaemon::ledgerFileName) {
            std::unique_lock lock(mutex);
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        }
        return TrafficLedgerStore::replace(file, content);
    }
    // Returns false if no ledger write has been held within 60 seconds.
    bool waitUntilHeld() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return held; });
    }
    // Nothing resets released, so once it is set every later ledger write passes straight through.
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
    // Both answers are awaited before release, and release comes before the assertion, so a
    // failure does not leave the tick thread blocked.
    const bool answered = recordedAnswer.wait_for(std::chrono::seconds(30)) == std::future_status::ready &&
                          usedAnswer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    store->release();
    tick.join();
    ASSERT_TRUE(answered) << "the answers waited for the ledger write";
    EXPECT_TRUE(recordedAnswer.get());
    const auto usage = json::decode<TrafficBridgeUsageReply>(usedAnswer.get().value());
    ASSERT_TRUE(usage);
    // The 150 is 100 from the first batch plus the 50 recorded during the write.
    EXPECT_EQ(usage->totalsByIdentifier.at("a").inbound, 150);

    // The held write has the first batch; the next one has both, once.
    daemon->settle();
    // The held write carries only the first batch, as its content was taken when it started.
    EXPECT_EQ(written::ledger(ledgerFile()).value().at(0).totals.inbound, 100);
    advance(2);
    // The total is 150, not 250, so the first batch is not counted again on top of itself.
    EXPECT_EQ(written::ledger(ledgerFile()).value().at(0).totals.inbound, 150);
}

// The details file follows the ledger file's write, taken at its start: what comes meanwhile must not be
// undone by it.
class DetailsWhileTheLedgerIsWritten : public DaemonFixture {
protected:
    // Releasing in the destructor lets a test that stops at a failed assertion still free the held
    // write and join tick, since destroying a joinable std::thread ends the program. A second call
    // does no harm: released stays true, and tick is joined only if it is joinable.
    ~DetailsWhileTheLedgerIsWritten() override { releaseTheWrite(); }

    // A connection with a server name recorded, and the write that follows held at the ledger file.
    void holdTheWriteOfANamedConnection() {
        start(store);
        TrafficAccountingEvent named = event(marchTenth, "a", 100, 0);
        named.connection = connection("example.com");
        ASSERT_TRUE(record({named}));
        // Tick is a member, joined in releaseTheWrite, because the held write keeps it blocked
        // after this method returns.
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
    // The reset is asked for while the ledger write is still held.
    daemon->resetLedger([&](bool answer) { reset.set_value(answer); });
    releaseTheWrite();
    EXPECT_TRUE(reset.get_future().get());
    daemon->settle();
    // After the held write finishes and the daemon settles, neither file remains.
    EXPECT_FALSE(std::filesystem::exists(ledgerFile()));
    EXPECT_FALSE(std::filesystem::exists(detailsFile()));
}

TEST_F(DetailsWhileTheLedgerIsWritten, DoNotBringBackServerNamesClearedMeanwhile) {
    holdTheWriteOfANamedConnection();
    // Server names are cleared while the write that includes example.com is held.
    EXPECT_TRUE(clearNames());
    releaseTheWrite();
    daemon->settle();
    const auto hostnames = [&] {
        const auto stored = written::details(detailsFile());
        std::vector<std::optional<std::string>> names;
        for (const auto& record : stored.value().records) {
            names.push_back(record.connection.hostname);
        }
        return names;
    };
    // The single record has no hostname, both right after the held write and after the next write.
    EXPECT_EQ(hostnames(), std::vector<std::optional<std::string>>{std::nullopt});
    advance(2);
    EXPECT_EQ(hostnames(), std::vector<std::optional<std::string>>{std::nullopt});
}

TEST(LedgerEncoding, MeasuresAMinuteExactlyWithoutEncodingIt) {
    // What minutes cut from the ledger leave behind in its file is measured without encoding them.
    TrafficLedger ledger;
    // The largest inbound value and, in the loop, the smallest minute give the longest numbers.
    // The quote and é in the identifier and path need escaping or take several bytes, and the
    // measurement must count them exactly as encoding does.
    const auto largest = std::numeric_limits<std::int64_t>::max();
    TrafficSourceEvidence source;
    source.tokenKind = "process";
    source.executablePath = "/Applications/Caf\u00e9.app/Contents/MacOS/Caf\u00e9";
    // Each pass adds rows to the same ledger, so earlier minutes stay in the snapshot beside the
    // one looked up.
    for (const std::int64_t minute : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-60},
                                      std::int64_t{0}, std::int64_t{1'741'608'000}}) {
        ledger.add(TrafficLedgerKey{minute, "a\"\u00e9", source, "net", std::nullopt}, {largest, 0});
        ledger.add(TrafficLedgerKey{minute, "b", std::nullopt, std::nullopt, TrafficNetworkScope::local},
                   {9, 10});
        const auto snapshot = ledger.snapshot();
        // The snapshot's minutes are searched for this pass's minute, and its rows, with the
        // ledger-wide encodedMembers, feed both the encoder and the measurement.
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
