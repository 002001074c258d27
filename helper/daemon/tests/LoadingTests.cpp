/*
 * Checks that the daemon starts and answers calls while its ledger file is still being read.
 * HeldLedgerReads wraps the reader of the ledger file so that each read blocks until release and
 * raises a flag the test can wait on. The Loading fixture writes a two-row ledger, creates the
 * daemon on its own thread with that store, and sends calls that must be answered before release.
 * After release, the tests check that what was recorded or reset during the load merges with the
 * loaded rows, or replaces them, and what the first write holds.
 */
#include "helper/daemon/tests/DaemonFixture.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace halvern::testing {
namespace {

using namespace std::chrono_literals;

// A store whose ledger file is read only once the test lets it, as a year of ledger takes seconds.
class HeldLedgerReads : public TrafficLedgerStore {
public:
    // Only the input of the file named as the daemon's ledger is wrapped. Other files are read
    // straight through, and a failed open, which has no input, is returned untouched.
    Opened open(const std::filesystem::path& file, std::uint64_t maximumBytes) override {
        auto opened = TrafficLedgerStore::open(file, maximumBytes);
        if (opened.input && file.filename() == TrafficLedgerDaemon::ledgerFileName) {
            opened.input = std::make_unique<HeldInput>(*this, std::move(opened.input));
        }
        return opened;
    }
    // Returns false if no read has begun within 60 seconds, so a daemon that never reads its
    // ledger fails the test instead of hanging it.
    bool waitUntilHeld() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return held; });
    }
    // Nothing resets released, so once the store is released every held read and every later read
    // goes through.
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }

private:
    class HeldInput : public Input {
    public:
        HeldInput(HeldLedgerReads& store, std::unique_ptr<Input> input)
            : store(store), input(std::move(input)) {}
        // Every read announces itself and waits, not only the first; after release the wait
        // returns at once. The lock is dropped before the real read so the store's mutex is not
        // held while reading.
        std::optional<std::size_t> read(char* into, std::size_t room) override {
            std::unique_lock lock(store.mutex);
            store.held = true;
            store.changed.notify_all();
            store.changed.wait(lock, [&] { return store.released; });
            lock.unlock();
            return input->read(into, room);
        }
        std::string problem() const override { return input->problem(); }

    private:
        HeldLedgerReads& store;
        std::unique_ptr<Input> input;
    };

    // The mutex guards held and released. Changed is notified when either flips, waking the test
    // on one side and the held reader on the other.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
};

class Loading : public DaemonFixture {
protected:
    Loading() {
        // Last year's traffic of "old" at this very minute, and a minute of this morning.
        const TrafficLedgerDocument stored{2,
                                           {TrafficLedgerEntry{static_cast<std::int64_t>(marchTenth),
                                                               "old",
                                                               {100, 10},
                                                               std::nullopt,
                                                               std::nullopt,
                                                               std::nullopt},
                                            TrafficLedgerEntry{static_cast<std::int64_t>(marchTenth) - 3'600,
                                                               "morning",
                                                               {7, 7},
                                                               std::nullopt,
                                                               std::nullopt,
                                                               std::nullopt}}};
        // The file exists before any test starts the daemon, so loading always has these two rows
        // to read; "morning" is 3,600 s before "old" and so lies in another minute.
        writeFile(ledgerFile(), json::encode(stored).value());
    }

    // Starts the daemon while its ledger file cannot be read yet.
    void startHeld() {
        // Creation runs on a detached thread because it would never return if it waited for the
        // held read; the promise lets the test put a bound on that wait.
        std::promise<std::shared_ptr<TrafficLedgerDaemon>> started;
        auto created = started.get_future();
        std::thread([&, promise = std::move(started)]() mutable {
            promise.set_value(TrafficLedgerDaemon::create(ledgerFile(), store));
        }).detach();
        // Loading must have reached the held read before creation is judged; otherwise a daemon
        // that had not begun loading would pass without proving anything.
        ASSERT_TRUE(store->waitUntilHeld());
        // If creation has not returned within 30 seconds, the read is released so creation can
        // finish before the test fails.
        if (created.wait_for(30s) != std::future_status::ready) {
            store->release();
            created.wait();
            FAIL() << "the start waited for the ledger file";
        }
        daemon = created.get();
    }

    // An answer that must come while the ledger file still loads.
    template <typename Result, typename Call>
    std::optional<Result> answeredWhileLoading(Call&& call) {
        // The promise is shared with the reply, so a reply that arrives after the 30-second
        // timeout still sets a live promise rather than a destroyed local.
        auto promise = std::make_shared<std::promise<Result>>();
        auto future = promise->get_future();
        call([promise](Result value) { promise->set_value(std::move(value)); });
        // Nullopt means no answer arrived in time, which callers tell apart from an answer that
        // was itself false or empty.
        if (future.wait_for(30s) != std::future_status::ready) {
            return std::nullopt;
        }
        return future.get();
    }

    const std::shared_ptr<HeldLedgerReads> store = std::make_shared<HeldLedgerReads>();
};

TEST_F(Loading, CallsThatDoNotNeedTheWholeLedgerAreAnsweredWhileItLoads) {
    startHeld();
    ASSERT_TRUE(daemon);

    // The arguments are time, identifier, inbound and outbound: 5 in and 1 out for "old", in the
    // same minute as its stored row.
    auto named = event(marchTenth + 5, "old", 5, 1);
    named.connection = connection("example.com");
    const auto recorded = answeredWhileLoading<bool>([&](auto reply) {
        daemon->recordLedgerEvents(
            json::encode(std::vector{named, event(marchTenth + 6, "new", 3, 0)}).value(), reply);
    });
    const auto rules = answeredWhileLoading<std::optional<std::string>>(
        [&](auto reply) { daemon->readBlockedRules(reply); });
    const auto live = answeredWhileLoading<std::optional<std::string>>(
        [&](auto reply) { daemon->liveUsageSince(marchTenth, marchTenth + 10, reply); });
    // Usage needs the whole ledger: it waits for it, answered from nothing half-loaded.
    std::promise<std::optional<std::string>> used;
    auto usedAnswer = used.get_future();
    // The call is not wrapped in answeredWhileLoading, because its reply is expected to wait for
    // the load.
    daemon->usageSince(0, 1e10,
                       [&](std::optional<std::string> answer) { used.set_value(std::move(answer)); });
    // This is checked before release, while the load is still held, so a ready answer here would
    // have come from a half-loaded ledger.
    const bool usageWaited = usedAnswer.wait_for(0s) != std::future_status::ready;
    store->release();

    ASSERT_EQ(recorded, std::optional<bool>(true));
    ASSERT_TRUE(rules && *rules);
    ASSERT_TRUE(live && *live);
    // Live usage holds only events recorded since the start, "old" and "new", and none of the
    // loaded rows.
    EXPECT_EQ(json::decode<TrafficBridgeUsageReply>(**live)->totalsByIdentifier.size(), 2u);
    EXPECT_TRUE(usageWaited);

    // The loaded ledger and what was recorded meanwhile are one.
    const auto usage = json::decode<TrafficBridgeUsageReply>(usedAnswer.get().value());
    ASSERT_TRUE(usage);
    // "old" is the stored 100 in and 10 out plus the recorded 5 and 1. "morning" comes only from
    // the file, and "new" only from the recorded batch.
    EXPECT_EQ(usage->totalsByIdentifier, (std::map<std::string, TrafficByteTotals>{
                                             {"old", {105, 11}}, {"new", {3, 0}}, {"morning", {7, 7}}}));
    const auto snapshot = daemon->snapshot();
    EXPECT_EQ(snapshot.entries.size(), 4u) << "old's minute is one row";
    ASSERT_EQ(snapshot.detailRecords.size(), 1u);
    EXPECT_EQ(snapshot.detailRecords[0].bundleIdentifier, "old");
    EXPECT_EQ(snapshot.detailRecords[0].connection.hostname, "example.com");
    std::set<std::string> liveIdentifiers;
    for (const auto& event : snapshot.liveEvents) {
        liveIdentifiers.insert(event.bundleIdentifier);
    }
    EXPECT_EQ(liveIdentifiers, (std::set<std::string>{"old", "new"}));
    // The live inbound of "old" is the recorded 5 alone, without the 100 loaded from the file.
    EXPECT_EQ(liveUsage(marchTenth, marchTenth + 10)->totalsByIdentifier.at("old").inbound, 5);
    EXPECT_EQ(details({"old"}, marchTenth, marchTenth + 60)->records.size(), 1u);

    // The first write, which waited for the load, holds everything.
    advance(2);
    // Two seconds after the changes the first write falls due. It carries the loaded and the
    // recorded rows, the same four entries the snapshot showed.
    const auto written = json::decode<TrafficLedgerDocument>(readFile(ledgerFile()).value());
    ASSERT_TRUE(written);
    EXPECT_EQ(written->entries.size(), 4u);
}

TEST_F(Loading, AResetWhileTheLedgerLoadsForgetsWhatItLoads) {
    startHeld();
    ASSERT_TRUE(daemon);
    // The reset is answered without waiting for the load, and the event recorded after it is kept.
    const auto reset = answeredWhileLoading<bool>([&](auto reply) { daemon->resetLedger(reply); });
    const auto recorded = answeredWhileLoading<bool>([&](auto reply) {
        daemon->recordLedgerEvents(json::encode(std::vector{event(marchTenth + 6, "after", 3, 0)}).value(),
                                   reply);
    });
    store->release();
    EXPECT_EQ(reset, std::optional<bool>(true));
    EXPECT_EQ(recorded, std::optional<bool>(true));
    // Only "after" remains: the stored "old" and "morning" rows, read once the load is released,
    // are dropped rather than merged into the reset ledger.
    EXPECT_EQ(usage(0, 1e10)->totalsByIdentifier,
              (std::map<std::string, TrafficByteTotals>{{"after", {3, 0}}}));
    advance(2);
    EXPECT_EQ(json::decode<TrafficLedgerDocument>(readFile(ledgerFile()).value())->entries.size(), 1u);
}

} // namespace
} // namespace halvern::testing
