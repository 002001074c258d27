#include "extension/provider/HelperBridge.h"
#include "shared/bridge/TrafficBridgeContract.h"
#include "platform/dispatch/Clock.h"
#include "tests/support/LineProcess.h"
#include "tests/support/Signing.h"
#include "tests/support/TemporaryRoot.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>

namespace halvern::bridge {
namespace {

using namespace std::chrono_literals;

// The stand-in helper, run as its own process and signed as the helper, driven line by line.
class StandInHelper {
public:
    explicit StandInHelper(const std::filesystem::path& program) : process(program) {}

    void send(const std::string& command) { process.send(command); }

    // Waits for the line; lines that come before it are kept for later waits, since the helper prints from
    // more than one thread.
    void expect(const std::string& wanted) {
        if (const auto found = std::find(early.begin(), early.end(), wanted); found != early.end()) {
            early.erase(found);
            return;
        }
        for (auto line = process.nextLine(); line; line = process.nextLine()) {
            if (*line == wanted) {
                return;
            }
            early.push_back(std::move(*line));
        }
        ADD_FAILURE() << "the helper did not print: " << wanted;
    }

    // Lines printed but never waited for.
    std::vector<std::string> early;

private:
    testing::LineProcess process;
};

// Every answer a caller got, written out as text.
class Answers {
public:
    RulesReply rules() {
        return [this](std::optional<std::vector<std::uint8_t>> document) {
            add(document ? "data " + std::string(document->begin(), document->end()) : "nil");
        };
    }
    RulesAnswerReply rulesUnless() {
        return [this](RulesAnswer answer) {
            add(answer.unchanged  ? std::string("unchanged")
                : answer.document ? "data " + std::string(answer.document->begin(), answer.document->end())
                                  : std::string("nil"));
        };
    }
    DeliveryReply delivery() {
        return [this](bool ok, std::optional<BridgeError> error) {
            add(ok ? std::string("true")
                   : "false " + (error ? error->domain + " " + std::to_string(error->code) + " " +
                                             error->localizedDescription
                                       : std::string("without error")));
        };
    }
    // Waits for the first answer of a call made; a second one would show in `all`.
    void waitForOne() {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return !answers.empty(); })) << "no answer came";
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(answers, {});
    }

private:
    void add(std::string answer) {
        // Notified under the lock: the test may destroy this object as soon as it sees the answer.
        std::lock_guard lock(mutex);
        answers.push_back(std::move(answer));
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> answers; // behind mutex
};

const std::string unavailable = "false NSCocoaErrorDomain 4097 Halvern traffic helper is unavailable";

struct HelperBridgeTests : ::testing::Test {
    // Makes the call, and waits until the helper has it, on a connection of its own when `connects`.
    void call(bool read, bool connects = true) {
        if (read) {
            readTrafficAccessRules(answers.rules());
            expectConnection(connects);
            helper.expect(std::string("received ") + trafficbridge::selectors::readBlockedRules);
        } else {
            const std::string events = R"([{"inbound":1}])";
            deliverTrafficLedgerEvents(std::vector<std::uint8_t>(events.begin(), events.end()),
                                       answers.delivery());
            expectConnection(connects);
            helper.expect(std::string("received ") + trafficbridge::selectors::recordLedgerEvents + " " + events);
        }
    }

    void expectConnection(bool connects) {
        if (connects) {
            helper.expect("connected");
        }
    }

    Answers answers; // first, so that it outlives every call
    testing::TemporaryRoot root;
    testing::TestSigning signing{root};
    // The bridge's 3-second time-out fires only when a test moves this clock.
    dispatch::TestClock clock;
    StandInHelper helper{signing.signedCopy(HALVERN_PROVIDER_TEST_HELPER, root.path() / "bin" / "helper",
                                            testing::TestIdentity{testing::TestKey::development,
                                                                  "com.tovesmark.halvern.trafficbridge",
                                                                  testing::projectTeam})};
};

// A delivery is one exchange on a connection of its own; the rules are read over one kept connection, which
// only a failed read ends (the next read connects anew).
TEST_F(HelperBridgeTests, EachCallIsAnsweredOnceWithWhatTheHelperSaidAndOnlyTheRulesConnectionIsKept) {
    struct Case {
        bool read;
        std::string command;
        std::string answer;
        bool connects; // on a connection made for it
        bool ends;     // and the connection ends after it
    };
    const std::vector<Case> cases = {
        {true, "data {\"schemaVersion\":2}", "data {\"schemaVersion\":2}", true, false},
        {true, "nil", "nil", false, false},
        {false, "true", "true", true, true},
        {true, "data {}", "data {}", false, false},
        {true, "hang-up", "nil", false, true},
        {true, "nil", "nil", true, false},
        {false, "false", unavailable, true, true},
        {false, "hang-up",
         "false NSCocoaErrorDomain 4097 The connection to service named "
         "group.com.tovesmark.halvern.trafficbridge was interrupted.",
         true, true},
    };
    helper.expect("ready");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        call(c.read, c.connects);
        helper.send(c.command);
        answers.waitForOne();
        helper.expect("answered " + c.command);
        if (c.ends) {
            helper.expect("gone");
        }
        // The connection is gone and its time-out falls due: neither reaches the caller again.
        clock.advance(replyTimeout);
        EXPECT_EQ(answers.take(), std::vector<std::string>{c.answer});
    }
    EXPECT_THAT(helper.early, ::testing::IsEmpty());
}

// The poll names the revision it holds, empty when it holds none; only YES means that nothing changed, and
// without a document.
TEST_F(HelperBridgeTests, APollNamesItsRevisionAndOnlyYesMeansUnchanged) {
    struct Case {
        std::string held;
        std::string command;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"", "data {\"servedRevision\":\"A\"}", "data {\"servedRevision\":\"A\"}"},
        {"A", "true", "unchanged"},
        {"A", "data {}", "data {}"},
        {"A", "false", "nil"},
        {"A", "nil", "nil"},
    };
    helper.expect("ready");
    bool connected = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        readTrafficAccessRulesUnlessRevision(c.held, answers.rulesUnless());
        expectConnection(!std::exchange(connected, true));
        helper.expect(std::string("received ") + trafficbridge::selectors::readBlockedRulesUnlessRevision +
                      " " + c.held);
        helper.send(c.command);
        answers.waitForOne();
        helper.expect("answered " + c.command);
        EXPECT_EQ(answers.take(), std::vector<std::string>{c.answer});
    }
    EXPECT_THAT(helper.early, ::testing::IsEmpty());
}

TEST_F(HelperBridgeTests, AReplyAfterTheTimeOutIsDropped) {
    struct Case {
        bool read;
        std::string lateCommand;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {true, "data late", "nil"},
        {false, "true", unavailable},
    };
    helper.expect("ready");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lateCommand);
        call(c.read);
        clock.advance(replyTimeout);
        answers.waitForOne();
        helper.expect("gone");
        helper.send(c.lateCommand);
        helper.expect("answered " + c.lateCommand);
        EXPECT_EQ(answers.take(), std::vector<std::string>{c.answer});
    }
    EXPECT_THAT(helper.early, ::testing::IsEmpty());
}

} // namespace
} // namespace halvern::bridge
