#include "platform/log/Logger.h"
#include "platform/paths/Paths.h"
#include "platform/xpc/Listener.h"
#include "tests/support/LineProcess.h"
#include "tests/support/Signing.h"
#include "tests/support/TemporaryRoot.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>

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
        testing::LineProcess client(test.program, {"client", ledgerService, "", "hello"});
        const auto line = client.nextLine().value_or("");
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
        testing::LineProcess server(test.program, {"server", ledgerService, ""});
        ASSERT_EQ(server.nextLine().value_or(""), "ready") << test.what;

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
            EXPECT_EQ(server.nextLine().value_or(""), "received secret") << test.what;
        } else {
            EXPECT_EQ(future.get(), "error 4099") << test.what;
            EXPECT_EQ(invalidated.get_future().wait_for(10s), std::future_status::ready) << test.what;
            server.closeInput();
            EXPECT_EQ(server.nextLine().value_or(""), "") << test.what << ": nothing was sent to it";
        }
        EXPECT_EQ(server.finish(), 0);
    }
}

} // namespace
} // namespace halvern::xpc
