/*
 * Tests how the client batches, retries and hands over traffic events on a test clock. Events are
 * put on the client's delivery queue, where they are merged by minute, identifier, source and
 * connection, and the merged entries go to the fake `Helper` as one JSON batch a flush delay
 * later. A refused batch is kept and retried after the retry delay. The fixture captures the log
 * so that outage lines can be counted. Each step runs through `deliveryQueue().sync`, so the queue
 * has finished earlier work before the test checks anything.
 */
#include "extension/provider/TrafficBridgeClient.h"
#include "platform/dispatch/Clock.h"
#include "platform/log/Logger.h"

#include <gtest/gtest.h>
#include <map>
#include <mutex>

namespace halvern {
namespace {

// Captured log lines live in globals, which each fixture clears on construction; the mutex guards
// them against the client logging while the test reads.
std::mutex logMutex;
std::vector<std::string> logLines; // behind logMutex

void captureLog(Logger::Level, std::string_view line) {
    std::lock_guard lock(logMutex);
    logLines.emplace_back(line);
}

// A helper that answers every batch at once, or keeps the answers until the test gives them.
struct Helper {
    std::mutex mutex;
    bool accepts = true;
    bool holdAnswers = false;
    // Each delivery as decoded; a batch that fails to decode is recorded as empty, so the number
    // of batches still matches the number of deliveries.
    std::vector<std::vector<TrafficAccountingEvent>> batches;
    // Each kept reply, paired with the answer it gets: `accepts` as it was when the batch arrived,
    // not when it is answered.
    std::vector<std::pair<bridge::DeliveryReply, bool>> held;

    TrafficBridgeClient::Deliver deliver() {
        return [this](std::vector<std::uint8_t> data, bridge::DeliveryReply reply) {
            auto batch =
                json::decode<std::vector<TrafficAccountingEvent>>(std::string(data.begin(), data.end()));
            bool ok;
            {
                std::lock_guard lock(mutex);
                batches.push_back(batch.value_or(std::vector<TrafficAccountingEvent>{}));
                ok = accepts;
                if (holdAnswers) {
                    held.emplace_back(std::move(reply), ok);
                    return;
                }
            }
            // The reply runs after the lock is released, so a reply that leads the client to
            // deliver again does not find the mutex taken.
            reply(ok, ok ? std::nullopt : std::optional(bridge::helperUnavailableError()));
        };
    }
    // Gives the answers kept so far; later ones are kept too unless `keepLater` is false.
    void answerHeld(bool keepLater = true) {
        std::vector<std::pair<bridge::DeliveryReply, bool>> answers;
        {
            std::lock_guard lock(mutex);
            // Taking the kept answers and setting `holdAnswers` under one lock means a batch that
            // arrives in between is either kept or answered directly, never lost.
            answers = std::exchange(held, {});
            holdAnswers = keepLater;
        }
        for (auto& [reply, ok] : answers) {
            reply(ok, ok ? std::nullopt : std::optional(bridge::helperUnavailableError()));
        }
    }
    std::vector<std::vector<TrafficAccountingEvent>> take() {
        std::lock_guard lock(mutex);
        return std::exchange(batches, {});
    }
};

struct DeliveryFixture : ::testing::Test {
    DeliveryFixture() {
        std::lock_guard lock(logMutex);
        logLines.clear();
        // The sink is swapped for the whole test and the previous one restored in the destructor.
        previousSink = setLogSink(captureLog);
    }
    ~DeliveryFixture() override { setLogSink(previousSink); }

    void enqueue(const TrafficAccountingEvent& event) {
        client->deliveryQueue().sync([&] { client->enqueue(event); });
    }
    // Syncing before advancing lets already queued work schedule its timers at the old time;
    // syncing after lets the timers the advance fired finish. So `pass(flushDelay)` right after an
    // enqueue yields exactly one delivery.
    void pass(double seconds) {
        client->deliveryQueue().sync([] {});
        clock.advance(seconds);
        client->deliveryQueue().sync([] {});
    }
    std::size_t held() {
        return client->deliveryQueue().sync([&] { return client->heldCount(); });
    }
    std::size_t outageLines() {
        std::lock_guard lock(logMutex);
        return static_cast<std::size_t>(
            std::count_if(logLines.begin(), logLines.end(), [](const std::string& line) {
                // Only the exact outage wording counts, so other log lines do not change the
                // count.
                return line.find("Traffic helper unavailable; retaining counters for retry: "
                                 "Halvern traffic helper is unavailable") != std::string::npos;
            }));
    }

    dispatch::TestClock clock;
    Helper helper;
    // `helper` is declared before `client`, so the lambda from `deliver()` points at a constructed
    // helper, and the client is destroyed before the helper.
    std::shared_ptr<TrafficBridgeClient> client = TrafficBridgeClient::create(helper.deliver());
    LogSink previousSink = nullptr;
};

// A distinct `generation` stands for a distinct connection; `first` is the flow's first time,
// carried with the event.
TrafficAccountingEvent event(double time, std::int64_t in, std::optional<std::uint32_t> generation = 1,
                             std::optional<double> first = std::nullopt) {
    TrafficConnectionContext connection;
    connection.processGeneration = generation;
    return TrafficAccountingEvent{time, "com.example.app", in, 0, std::nullopt, connection, first};
}

TEST_F(DeliveryFixture, EventsOfOneMinuteIdentifierSourceAndConnectionAreAddedTogether) {
    struct Case {
        std::vector<TrafficAccountingEvent> events;
        std::size_t entries;
        double timestamp;      // of the first entry by minute
        double firstTimestamp; // of the first entry by minute
    };
    // 61.5 and 110.9 fall in the same minute (60 to 120), so they merge with inbound 1+2=3. The
    // merged entry carries the time of the event added last (110.9, or 61.5 when order is
    // reversed) and the earliest time as its first. 119.9 and 120.0 straddle a minute boundary and
    // stay apart, as do generations 1 and 2.
    const std::vector<Case> cases = {
        {{event(61.5, 1), event(110.9, 2)}, 1, 110.9, 61.5},
        {{event(110.9, 2), event(61.5, 1)}, 1, 61.5, 61.5},
        {{event(119.9, 1), event(120.0, 2)}, 2, 119.9, 119.9},
        {{event(70, 1, 1), event(80, 2, 2)}, 2, 70, 70},
        // A flow's first time travels with its events, and the earliest one is kept.
        {{event(90, 1, 1, 30.0), event(100, 2, 1, 65.0)}, 1, 100, 30},
    };
    for (const auto& c : cases) {
        for (const auto& e : c.events) {
            enqueue(e);
        }
        pass(TrafficBridgeClient::flushDelay);
        auto batches = helper.take();
        ASSERT_EQ(batches.size(), 1u);
        auto& batch = batches[0];
        ASSERT_EQ(batch.size(), c.entries);
        // The tests do not fix the order of entries within a batch, so they are sorted before the
        // first is checked.
        std::sort(batch.begin(), batch.end(),
                  [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
        EXPECT_EQ(batch[0].timestamp, c.timestamp);
        EXPECT_EQ(batch[0].firstTimestamp, c.firstTimestamp);
        if (c.entries == 1) {
            EXPECT_EQ(batch[0].inbound, 3);
        }
    }
}

TEST_F(DeliveryFixture, ARefusedBatchIsKeptAndRetriedTwentySecondsLaterLoggingTheOutageOnce) {
    helper.accepts = false;
    enqueue(event(61.5, 10));
    pass(TrafficBridgeClient::flushDelay);
    EXPECT_EQ(helper.take().size(), 1u);
    EXPECT_EQ(outageLines(), 1u);

    // This event merges into the kept entry: inbound 10+5=15, time 70.0, and first time 40.0,
    // since 40.0 is earlier than 61.5.
    enqueue(event(70.0, 5, 1, 40.0));
    // One second short of the retry delay nothing is sent; the extra second below brings the
    // retry.
    pass(TrafficBridgeClient::retryDelay - 1);
    EXPECT_TRUE(helper.take().empty()) << "nothing is sent again within 20 seconds";
    EXPECT_EQ(held(), 1u);

    pass(1);
    auto retried = helper.take();
    ASSERT_EQ(retried.size(), 1u);
    ASSERT_EQ(retried[0].size(), 1u);
    EXPECT_EQ(retried[0][0].inbound, 15);
    EXPECT_EQ(retried[0][0].timestamp, 70.0);
    EXPECT_EQ(retried[0][0].firstTimestamp, 40.0);
    EXPECT_EQ(outageLines(), 1u) << "one line per outage";

    helper.accepts = true;
    pass(TrafficBridgeClient::retryDelay);
    EXPECT_EQ(helper.take().size(), 1u);
    EXPECT_EQ(held(), 0u);

    helper.accepts = false;
    enqueue(event(200, 1));
    pass(TrafficBridgeClient::flushDelay);
    // The accepted batch ended the outage, so the next refusal counts as a new one.
    EXPECT_EQ(outageLines(), 2u) << "a new outage after an accepted batch is logged again";
}

TEST_F(DeliveryFixture, TheRetryWaitsTwentySecondsOfUptimeWhateverTheWallClockDoes) {
    helper.accepts = false;
    for (const double jump : {3600.0, -3600.0}) {
        SCOPED_TRACE(jump);
        // A fresh client for each jump, so the event kept from the previous iteration does not
        // carry over.
        client = TrafficBridgeClient::create(helper.deliver());
        enqueue(event(61.5, 10));
        pass(TrafficBridgeClient::flushDelay);
        ASSERT_EQ(helper.take().size(), 1u);

        clock.moveWall(jump);
        pass(TrafficBridgeClient::flushDelay);
        EXPECT_TRUE(helper.take().empty()) << "the wall clock alone does not bring the retry forward";
        // flushDelay plus (retryDelay − flushDelay) makes exactly one retry delay of uptime since
        // the refusal.
        pass(TrafficBridgeClient::retryDelay - TrafficBridgeClient::flushDelay);
        EXPECT_EQ(helper.take().size(), 1u) << "nor hold it back";
    }
}

TEST_F(DeliveryFixture, ABatchHoldsAtMostTheLargestBatchAndTheRestFollows) {
    const std::size_t total = TrafficBridgeClient::largestBatch + 904;
    // Events are enqueued in one sync, so no flush can happen partway; being 60 s apart, none
    // merge, and `largestBatch`+904 entries need two batches.
    client->deliveryQueue().sync([&] {
        for (std::size_t i = 0; i < total; ++i) {
            client->enqueue(event(60.0 * static_cast<double>(i), 1));
        }
    });
    pass(TrafficBridgeClient::flushDelay);
    auto batches = helper.take();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].size(), TrafficBridgeClient::largestBatch);
    pass(TrafficBridgeClient::flushDelay);
    batches = helper.take();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].size(), 904u);
}

TEST_F(DeliveryFixture, ALongOutageFoldsDetailAwayButKeepsEveryIdentifiersBytes) {
    // Capacity 8: connections go first, then sources, then the minutes of each identifier.
    struct Case {
        std::size_t identifiers;
        std::size_t minutes;
        std::size_t connections;
    };
    const std::vector<Case> cases = {
        {1, 1, 20}, // one minute of one identifier: the connections fold together
        {2, 3, 5},  // two identifiers over three minutes: an entry per identifier and minute fits
        {3, 30, 2}, // too many minutes: an entry per identifier
    };
    for (const auto& c : cases) {
        helper.accepts = false;
        auto small = TrafficBridgeClient::create(helper.deliver(), 8);
        std::map<std::string, std::int64_t> sent;
        small->deliveryQueue().sync([&] {
            for (std::size_t id = 0; id < c.identifiers; ++id) {
                for (std::size_t minute = 0; minute < c.minutes; ++minute) {
                    for (std::size_t connection = 0; connection < c.connections; ++connection) {
                        // The earliest time is 61.0, and inbound is id+1, so each identifier's
                        // total is known.
                        auto e = event(60.0 * static_cast<double>(minute + 1) + 1, 1 + static_cast<std::int64_t>(id),
                                       static_cast<std::uint32_t>(connection));
                        e.bundleIdentifier = "com.example.app" + std::to_string(id);
                        e.source = TrafficSourceEvidence{};
                        sent[e.bundleIdentifier] += e.inbound;
                        small->enqueue(e);
                    }
                }
            }
        });
        EXPECT_LE(small->deliveryQueue().sync([&] { return small->heldCount(); }), 8u);
        helper.accepts = true;
        // Batches refused while filling are discarded; only the flush's deliveries are summed.
        helper.take();
        small->deliveryQueue().sync([&] { small->flush(); });
        std::map<std::string, std::int64_t> delivered;
        double earliestFirst = 1e300;
        for (const auto& batch : helper.take()) {
            for (const auto& e : batch) {
                delivered[e.bundleIdentifier] += e.inbound;
                earliestFirst = std::min(earliestFirst, e.firstTimestamp.value_or(e.timestamp));
            }
        }
        EXPECT_EQ(delivered, sent);
        // Folding keeps the earliest first time of all folded entries.
        EXPECT_EQ(earliestFirst, 61.0);
    }
}

TEST_F(DeliveryFixture, AnEventEnqueuedWhileABatchIsInFlightFollowsHalfASecondAfterTheReply) {
    helper.holdAnswers = true;
    enqueue(event(61, 1));
    pass(TrafficBridgeClient::flushDelay);
    EXPECT_EQ(helper.take().size(), 1u);
    enqueue(event(62, 1));
    pass(5);
    EXPECT_TRUE(helper.take().empty()) << "one batch in flight at a time";

    // Answering without keeping later replies; the next batch waits a full flush delay after the
    // answer: 0.1 s short sends nothing.
    helper.answerHeld(false);
    pass(TrafficBridgeClient::flushDelay - 0.1);
    EXPECT_TRUE(helper.take().empty());
    pass(0.1);
    EXPECT_EQ(helper.take().size(), 1u);
}

// What a stop waits for: everything held handed over at once (the batch in flight answered first, a retry
// that is not due yet tried now), and `done` once the helper has taken it all, however long an outage holds
// it up.
TEST_F(DeliveryFixture, AHandOverSendsWhatIsHeldAtOnceAndIsDoneOnceTheHelperHasTakenIt) {
    // After the answers the queue is synced, so the client's reaction to them has run before the
    // test looks.
    const auto answerHeld = [this] {
        helper.answerHeld();
        client->deliveryQueue().sync([] {});
    };
    // Counts each completion of a hand-over.
    int done = 0;
    const auto handOver = [&] {
        client->deliveryQueue().sync([&] { client->handOver([&done] { ++done; }); });
    };

    helper.holdAnswers = true;
    enqueue(event(61, 1));
    pass(TrafficBridgeClient::flushDelay);
    ASSERT_EQ(helper.take().size(), 1u);
    enqueue(event(62, 2, 2));
    handOver();
    EXPECT_TRUE(helper.take().empty()) << "one batch in flight at a time";
    answerHeld();
    EXPECT_EQ(helper.take().size(), 1u) << "the next batch follows the answer at once";
    EXPECT_EQ(done, 0);
    answerHeld();
    // `done` fires only after the batch sent at the hand-over is answered, not when it is sent.
    EXPECT_EQ(done, 1);
    handOver();
    EXPECT_EQ(done, 2) << "with nothing held, at once";

    // An outage: the stop tries at once, then waits for the helper as the retries do.
    helper.holdAnswers = false;
    helper.accepts = false;
    enqueue(event(70, 5));
    pass(TrafficBridgeClient::flushDelay);
    ASSERT_EQ(helper.take().size(), 1u);
    enqueue(event(71, 1));
    pass(5);
    // The refused retry is 5 s into its wait; the hand-over sends at once, and the next retry is
    // counted from that attempt, so it comes one retry delay later, not 15 s later.
    handOver();
    EXPECT_EQ(helper.take().size(), 1u) << "a retry not due yet is tried at once";
    EXPECT_EQ(done, 2);
    pass(TrafficBridgeClient::retryDelay - 1);
    EXPECT_TRUE(helper.take().empty());
    helper.accepts = true;
    pass(1);
    EXPECT_EQ(helper.take().size(), 1u);
    // The accepted retry completes the pending hand-over and leaves nothing held.
    EXPECT_EQ(done, 3);
    EXPECT_EQ(held(), 0u);
}

} // namespace
} // namespace halvern
