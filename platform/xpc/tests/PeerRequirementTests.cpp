#include "platform/log/Logger.h"
#include "platform/paths/Paths.h"
#include "platform/xpc/Listener.h"
#include "tests/support/Signing.h"
#include "tests/support/TemporaryRoot.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace halvern::xpc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string ledgerService = "group.com.tovesmark.halvern.trafficbridge";
const std::string teamRequirement = R"(anchor apple generic and certificate leaf[subject.OU] = "Q4MZ8KT1VR")";
const std::string helperRequirement =
    teamRequirement + R"( and identifier "com.tovesmark.halvern.trafficbridge")";

Interface echoInterface() {
    return Interface().add("echo:withReply:", {ValueKind::text});
}

// The test peer program, run as another process with its output read line by line.
class PeerProcess {
public:
    PeerProcess(const fs::path& program, const std::vector<std::string>& arguments) {
        int output[2];
        int input[2];
        EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        std::vector<std::string> all{program.string()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& argument : all) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        ::close(input[0]);
        stdinWrite = input[1];
        stdoutRead = ::fdopen(output[0], "r");
    }

    ~PeerProcess() {
        closeInput();
        finish();
        std::fclose(stdoutRead);
    }

    // The next line the peer prints, without its line end; empty at the end of its output.
    std::string line() {
        char buffer[512];
        if (std::fgets(buffer, sizeof buffer, stdoutRead) == nullptr) {
            return {};
        }
        std::string text(buffer);
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    }

    void closeInput() {
        if (stdinWrite >= 0) {
            ::close(stdinWrite);
            stdinWrite = -1;
        }
    }

    int finish() {
        if (pid > 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = 0;
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return exitStatus;
    }

private:
    pid_t pid = 0;
    int stdinWrite = -1;
    FILE* stdoutRead = nullptr;
    int exitStatus = -1;
};

std::vector<std::string> captured; // behind capturedMutex
std::mutex capturedMutex;
void capture(Logger::Level, std::string_view line) {
    std::lock_guard lock(capturedMutex);
    captured.emplace_back(line);
}

// A temporary root with test keys in its trust folder, and copies of the test peer signed as each test asks.
class PeerRequirements : public ::testing::Test {
protected:
    testing::TemporaryRoot root;
    testing::TestSigning signing{root};

    // A copy of the peer signed as `identity`; unsigned without one.
    fs::path peer(const std::string& name, const std::optional<testing::TestIdentity>& identity) {
        const auto copy = root.path() / "bin" / name;
        if (identity) {
            return signing.signedCopy(HALVERN_XPC_TEST_PEER, copy, *identity);
        }
        fs::create_directories(copy.parent_path());
        fs::copy_file(HALVERN_XPC_TEST_PEER, copy, fs::copy_options::overwrite_existing);
        return copy;
    }
};

using testing::TestIdentity;
using testing::TestKey;
const std::string team = testing::projectTeam;

// The service the helper offers to its peers: an echo that remembers whether anything reached it.
class Echo : public ExportedObject, public ListenerDelegate {
public:
    explicit Echo(std::string requirement) : requirement(std::move(requirement)) {}

    void receive(const std::string&, std::vector<Value> arguments, Reply reply) override {
        ++delivered;
        reply(arguments[0]);
    }
    bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& connection) override {
        connection->setCodeSigningRequirement(requirement);
        connection->setExportedInterface(echoInterface());
        connection->setExportedObject(self.lock());
        connection->resume();
        return true;
    }

    std::weak_ptr<Echo> self;
    std::atomic<int> delivered{0};

private:
    std::string requirement;
};

TEST_F(PeerRequirements, AListenerServesOnlyPeersThatSatisfyItsRequirementAndLogsNothingOfTheOthers) {
    auto echo = std::make_shared<Echo>(teamRequirement);
    echo->self = echo;
    auto listener = Listener::machService(ledgerService);
    ASSERT_TRUE(listener);
    listener->setDelegate(echo);
    listener->resume();
    const auto previousSink = setLogSink(capture);

    const struct {
        const char* what;
        fs::path program;
        bool served;
    } cases[] = {
        {"the extension, signed under the team",
         peer("extension", TestIdentity{TestKey::development, "com.tovesmark.halvern.Proxy", team}), true},
        {"another team",
         peer("stranger", TestIdentity{TestKey::otherDeveloper, "com.tovesmark.halvern.Proxy", "ZZZZZZZZZZ"}),
         false},
        {"the team claimed with an untrusted key",
         peer("forger", TestIdentity{TestKey::untrusted, "com.tovesmark.halvern.Proxy", team}), false},
        {"ad hoc", peer("adhoc", TestIdentity::adHoc("com.tovesmark.halvern.Proxy")), false},
        {"unsigned", peer("unsigned", std::nullopt), false},
    };
    int expectedDeliveries = 0;
    for (const auto& test : cases) {
        PeerProcess client(test.program, {"client", ledgerService, "", "hello"});
        const auto line = client.line();
        if (test.served) {
            EXPECT_EQ(line, "reply hello") << test.what;
            EXPECT_EQ(client.finish(), 0) << test.what;
            ++expectedDeliveries;
        } else {
            EXPECT_EQ(line, "error 4097") << test.what << ": the connection is closed without a reply";
            EXPECT_EQ(client.finish(), 1) << test.what;
        }
        EXPECT_EQ(echo->delivered.load(), expectedDeliveries) << test.what;
    }
    setLogSink(previousSink);
    std::lock_guard lock(capturedMutex);
    EXPECT_TRUE(captured.empty());
}

TEST_F(PeerRequirements, AClientTalksOnlyToAServiceThatSatisfiesItsRequirement) {
    const struct {
        const char* what;
        fs::path program;
        bool trusted;
    } cases[] = {
        {"the helper",
         peer("helper", TestIdentity{TestKey::development, "com.tovesmark.halvern.trafficbridge", team}),
         true},
        {"another program of the team",
         peer("impostor", TestIdentity{TestKey::development, "com.tovesmark.halvern.Proxy", team}), false},
        {"the helper's identifier under another team",
         peer("foreign",
              TestIdentity{TestKey::otherDeveloper, "com.tovesmark.halvern.trafficbridge", "ZZZZZZZZZZ"}),
         false},
    };
    for (const auto& test : cases) {
        PeerProcess server(test.program, {"server", ledgerService, ""});
        ASSERT_EQ(server.line(), "ready") << test.what;

        auto connection = Connection::machService(ledgerService);
        connection->setRemoteInterface(echoInterface());
        connection->setCodeSigningRequirement(helperRequirement);
        std::promise<void> invalidated;
        connection->setInvalidationHandler([&] { invalidated.set_value(); });
        connection->resume();
        std::promise<std::string> outcome;
        connection
            ->remoteObjectProxy([&](const ConnectionError& error) {
                outcome.set_value("error " + std::to_string(static_cast<int>(error.code)));
            })
            .call("echo:withReply:", {Value::text("secret")},
                  [&](Value value) { outcome.set_value("reply"); });
        auto future = outcome.get_future();
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << test.what;
        if (test.trusted) {
            EXPECT_EQ(future.get(), "reply") << test.what;
            connection->invalidate();
            EXPECT_EQ(invalidated.get_future().wait_for(10s), std::future_status::ready);
            server.closeInput();
            EXPECT_EQ(server.line(), "received secret") << test.what;
        } else {
            EXPECT_EQ(future.get(), "error 4099") << test.what;
            EXPECT_EQ(invalidated.get_future().wait_for(10s), std::future_status::ready) << test.what;
            server.closeInput();
            EXPECT_EQ(server.line(), "") << test.what << ": nothing was sent to it";
        }
        EXPECT_EQ(server.finish(), 0);
    }
}

} // namespace
} // namespace halvern::xpc
