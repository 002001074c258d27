#include "extension/provider/HelperBridge.h"
#include "platform/dispatch/Clock.h"
#include "tests/support/Signing.h"
#include "tests/support/TemporaryRoot.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace halvern::bridge {
namespace {

using namespace std::chrono_literals;

// The stand-in helper, run as its own process and signed as the helper, driven line by line.
class StandInHelper {
public:
    explicit StandInHelper(const std::filesystem::path& program) {
        int output[2];
        int input[2];
        EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        std::string path = program.string();
        char* argv[] = {path.data(), nullptr};
        EXPECT_EQ(::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        ::close(input[0]);
        commands = ::fdopen(input[1], "w");
        helperOutput = output[0];
    }

    ~StandInHelper() {
        std::fclose(commands);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(helperOutput);
    }

    void send(const std::string& command) {
        std::fprintf(commands, "%s\n", command.c_str());
        std::fflush(commands);
    }

    // Waits for the line; lines that come before it are kept for later waits, since the helper prints from
    // more than one thread.
    void expect(const std::string& wanted) {
        if (const auto found = std::find(early.begin(), early.end(), wanted); found != early.end()) {
            early.erase(found);
            return;
        }
        for (auto line = next(); line; line = next()) {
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
    // The next line, without its end; none when the helper ends or stays silent far longer than it should.
    std::optional<std::string> next() {
        for (;;) {
            if (const auto end = pending.find('\n'); end != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                return line;
            }
            pollfd ready{helperOutput, POLLIN, 0};
            if (::poll(&ready, 1, 20'000) <= 0) {
                return std::nullopt;
            }
            char buffer[512];
            const ssize_t count = ::read(helperOutput, buffer, sizeof buffer);
            if (count <= 0) {
                return std::nullopt;
            }
            pending.append(buffer, static_cast<std::size_t>(count));
        }
    }

    pid_t pid = 0;
    FILE* commands = nullptr;
    int helperOutput = -1;
    std::string pending;
};

// Every answer a caller got, written out as text.
class Answers {
public:
    RulesReply rules() {
        return [this](std::optional<std::vector<std::uint8_t>> document) {
            add(document ? "data " + std::string(document->begin(), document->end()) : "nil");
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
        {
            std::lock_guard lock(mutex);
            answers.push_back(std::move(answer));
        }
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> answers; // behind mutex
};

const std::string unavailable = "false NSCocoaErrorDomain 4097 Halvern traffic helper is unavailable";

struct HelperBridgeTests : ::testing::Test {
    void call(bool read) {
        if (read) {
            readTrafficAccessRules(answers.rules());
            helper.expect(std::string("received ") + readRulesSelector);
        } else {
            const std::string events = R"([{"inbound":1}])";
            deliverTrafficLedgerEvents(std::vector<std::uint8_t>(events.begin(), events.end()),
                                       answers.delivery());
            helper.expect(std::string("received ") + recordEventsSelector + " " + events);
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

TEST_F(HelperBridgeTests, EachCallIsAnsweredOnceWithWhatTheHelperSaidAndItsConnectionEnds) {
    struct Case {
        bool read;
        std::string command;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {true, "data {\"schemaVersion\":2}", "data {\"schemaVersion\":2}"},
        {true, "nil", "nil"},
        {true, "hang-up", "nil"},
        {false, "true", "true"},
        {false, "false", unavailable},
        {false, "hang-up",
         "false NSCocoaErrorDomain 4097 The connection to service named "
         "group.com.tovesmark.halvern.trafficbridge was interrupted."},
    };
    helper.expect("ready");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        call(c.read);
        helper.send(c.command);
        answers.waitForOne();
        helper.expect("answered " + c.command);
        helper.expect("gone");
        // The connection is gone and its time-out falls due: neither reaches the caller again.
        clock.advance(replyTimeout);
        EXPECT_EQ(answers.take(), std::vector<std::string>{c.answer});
    }
    EXPECT_TRUE(helper.early.empty());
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
    EXPECT_TRUE(helper.early.empty());
}

} // namespace
} // namespace halvern::bridge
