#include "platform/dispatch/Queue.h"
#include "platform/paths/Paths.h"
#include "platform/xpc/Listener.h"
#include "platform/xpc/Message.h"
#include "tests/support/TemporaryRoot.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace halvern::xpc {
namespace {

using namespace std::chrono_literals;

const std::string serviceName = "group.com.tovesmark.halvern.test";

Interface serviceInterface() {
    return Interface()
        .add("echo:withReply:", {ValueKind::text})
        .add("echoData:withReply:", {ValueKind::data})
        .add("add:to:withReply:", {ValueKind::real, ValueKind::real})
        .add("record:withReply:", {ValueKind::real})
        .add("later:withReply:", {ValueKind::boolean})
        .add("never:withReply:", {ValueKind::text})
        .add("hangUp:withReply:", {ValueKind::text});
}

// The exported object and listener delegate of the test service.
class Service : public ExportedObject, public ListenerDelegate {
public:
    void receive(const std::string& selector, std::vector<Value> arguments, Reply reply) override {
        if (selector == "record:withReply:") {
            std::lock_guard lock(mutex);
            recorded.push_back(*arguments[0].asReal());
        }
        if (selector == "echo:withReply:" || selector == "echoData:withReply:") {
            reply(arguments[0]);
        } else if (selector == "add:to:withReply:") {
            reply(Value::real(*arguments[0].asReal() + *arguments[1].asReal()));
        } else if (selector == "record:withReply:") {
            reply(Value::boolean(true));
        } else if (selector == "later:withReply:") {
            // Answered from another thread, twice: only the first one counts.
            const bool answer = *arguments[0].asBoolean();
            dispatch::Queue::global(dispatch::Priority::utility).asyncAfter(0.01, [reply, answer] {
                reply(Value::boolean(answer));
                reply(Value::boolean(!answer));
            });
        } else if (selector == "hangUp:withReply:") {
            std::lock_guard lock(mutex);
            accepted.back()->invalidate();
        }
    }

    bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& connection) override {
        if (refuse) {
            return false;
        }
        connection->setExportedInterface(serviceInterface());
        connection->setExportedObject(self.lock());
        connection->setInvalidationHandler([gone = peersGone] { ++*gone; });
        {
            std::lock_guard lock(mutex);
            accepted.push_back(connection);
        }
        connection->resume();
        return true;
    }

    std::vector<double> recordedValues() {
        std::lock_guard lock(mutex);
        return recorded;
    }

    std::weak_ptr<Service> self;
    std::atomic<bool> refuse{false};
    // Counts the accepted connections that ended; shared, since a connection may end after its service.
    std::shared_ptr<std::atomic<int>> peersGone = std::make_shared<std::atomic<int>>(0);

private:
    std::mutex mutex;
    std::vector<double> recorded;                      // behind mutex
    std::vector<std::shared_ptr<Connection>> accepted; // behind mutex
};

// What became of one call.
struct Outcome {
    enum class Kind { reply, error, none } kind = Kind::none;
    Value value;
    ConnectionError::Code code{};
};

// Sends a call and waits for its reply or error; `none` when neither comes (the caller's time-out).
Outcome callAndWait(const std::shared_ptr<Connection>& connection, const std::string& selector,
                    std::vector<Value> arguments, std::chrono::milliseconds patience = 10s) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto once = std::make_shared<std::once_flag>();
    auto finish = [promise, once](Outcome outcome) {
        std::call_once(*once, [&] { promise->set_value(std::move(outcome)); });
    };
    connection
        ->remoteObjectProxy([finish](const ConnectionError& error) {
            finish({Outcome::Kind::error, {}, error.code});
        })
        .call(selector, std::move(arguments), [finish](Value value) {
            finish({Outcome::Kind::reply, value, {}});
        });
    auto future = promise->get_future();
    if (future.wait_for(patience) != std::future_status::ready) {
        return {};
    }
    return future.get();
}

class Connections : public ::testing::Test {
protected:
    testing::TemporaryRoot root;
    std::shared_ptr<Service> service = std::make_shared<Service>();
    std::shared_ptr<Listener> listener;

    void SetUp() override {
        service->self = service;
        listener = Listener::machService(serviceName);
        ASSERT_TRUE(listener);
        listener->setDelegate(service);
        listener->resume();
    }

    std::shared_ptr<Connection> client(bool withInterface = true) {
        auto connection = Connection::machService(serviceName);
        if (withInterface) {
            connection->setRemoteInterface(serviceInterface());
        }
        connection->resume();
        return connection;
    }
};

TEST_F(Connections, CallsReachTheExportedObjectAndTheirRepliesComeBack) {
    auto connection = client();
    auto outcome = callAndWait(connection, "echo:withReply:", {Value::text("Привет")});
    ASSERT_EQ(outcome.kind, Outcome::Kind::reply);
    EXPECT_EQ(outcome.value, Value::text("Привет"));
    outcome = callAndWait(connection, "add:to:withReply:", {Value::real(1.25), Value::real(2)});
    EXPECT_EQ(outcome.value, Value::real(3.25));
    outcome = callAndWait(connection, "echoData:withReply:", {Value()});
    ASSERT_EQ(outcome.kind, Outcome::Kind::reply);
    EXPECT_TRUE(outcome.value.isNil());
    EXPECT_EQ(connection->processIdentifier(), ::getpid());
    connection->invalidate();
}

TEST_F(Connections, ACallTheExportedInterfaceDoesNotHoldGetsNoReply) {
    // A client whose own protocol differs from the service's.
    auto connection = client(false);
    std::atomic<int> strayReplies{0};
    auto proxy = connection->remoteObjectProxy([](const ConnectionError&) {});
    proxy.call("readBlockedRulesWithReply:", {}, [&](Value) { ++strayReplies; });
    proxy.call("echo:withReply:", {Value::data({1})}, [&](Value) { ++strayReplies; });
    proxy.call("add:to:withReply:", {Value::real(1)}, [&](Value) { ++strayReplies; });
    proxy.call("add:to:withReply:", {Value::real(1), Value()}, [&](Value) { ++strayReplies; });
    // Calls are handled in order: once this one is answered, the ones before it were dropped unanswered.
    const auto outcome = callAndWait(connection, "echo:withReply:", {Value::text("after")});
    ASSERT_EQ(outcome.kind, Outcome::Kind::reply);
    EXPECT_EQ(strayReplies.load(), 0);
    EXPECT_EQ(service->peersGone->load(), 0) << "a refused call does not end the connection";
    connection->invalidate();
}

TEST_F(Connections, CallsOfOneConnectionArriveOneAtATimeInOrder) {
    auto connection = client();
    auto proxy = connection->remoteObjectProxy([](const ConnectionError&) {});
    std::atomic<int> replies{0};
    for (int index = 0; index < 300; ++index) {
        proxy.call("record:withReply:", {Value::real(index)}, [&](Value) { ++replies; });
    }
    ASSERT_EQ(callAndWait(connection, "record:withReply:", {Value::real(300)}).kind, Outcome::Kind::reply);
    EXPECT_EQ(replies.load(), 300);
    std::vector<double> expected;
    for (int index = 0; index <= 300; ++index) {
        expected.push_back(index);
    }
    EXPECT_EQ(service->recordedValues(), expected);
    connection->invalidate();
}

TEST_F(Connections, AReplyFromAnotherThreadCountsOnce) {
    auto connection = client();
    const auto first = callAndWait(connection, "later:withReply:", {Value::boolean(true)});
    ASSERT_EQ(first.kind, Outcome::Kind::reply);
    EXPECT_EQ(first.value, Value::boolean(true));
    // The duplicate reply of the first call must not answer this one.
    const auto second = callAndWait(connection, "later:withReply:", {Value::boolean(false)});
    EXPECT_EQ(second.value, Value::boolean(false));
    connection->invalidate();
}

TEST_F(Connections, FramesUpToTheCapPassAndTheCallerTimesOutWhenNoReplyComes) {
    auto connection = client();
    // The largest call body there is: kind, sequence, selector, count, tag and length leave this much data.
    const std::string selector = "echoData:withReply:";
    const auto size = maximumFrameLength - (1 + 8 + 2 + selector.size() + 1 + 1 + 4);
    // 32 MiB each way through a sanitized build on a busy machine: a generous wait.
    const auto outcome = callAndWait(connection, selector, {Value::data(Data(size, 0xA5))}, 120s);
    ASSERT_EQ(outcome.kind, Outcome::Kind::reply) << "a reply of the same size fits too";
    EXPECT_EQ(outcome.value.asData()->size(), size);

    EXPECT_EQ(callAndWait(connection, "never:withReply:", {Value::text("x")}, 200ms).kind,
              Outcome::Kind::none);
    connection->invalidate();
}

// A raw socket to the service, for bytes no proper client would send.
class RawPeer {
public:
    RawPeer() {
        descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto path = paths::serviceSocket(serviceName).string();
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected = ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval patience{10, 0};
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    }
    ~RawPeer() { ::close(descriptor); }

    void send(const std::vector<std::uint8_t>& bytes) const {
        ASSERT_EQ(::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Whether the service closed the connection (rather than replying or staying silent).
    bool closedByService() const {
        std::uint8_t byte = 0;
        return ::recv(descriptor, &byte, 1, 0) == 0;
    }

    bool connected = false;

private:
    int descriptor = -1;
};

std::vector<std::uint8_t> frameOf(std::vector<std::uint8_t> body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    body.insert(body.begin(),
                {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                 static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)});
    return body;
}

TEST_F(Connections, HostileFramesCloseTheConnectionWithoutAReply) {
    std::vector<std::uint8_t> echoPrefix{1, 1, 0, 0, 0, 0, 0, 0, 0, 15, 0};
    const std::string selector = "echo:withReply:";
    echoPrefix.insert(echoPrefix.end(), selector.begin(), selector.end());
    auto echoWith = [&](std::vector<std::uint8_t> argument) {
        auto body = echoPrefix;
        body.push_back(1);
        body.insert(body.end(), argument.begin(), argument.end());
        return frameOf(body);
    };
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"a length above the cap", {0x01, 0x00, 0x00, 0x02, 1, 1, 0, 0}},
        {"an unknown tag", echoWith({9})},
        {"text that is not UTF-8", echoWith({3, 2, 0, 0, 0, 0xC3, 0x28})},
        {"an unknown kind", frameOf({7, 1, 0, 0, 0, 0, 0, 0, 0})},
        {"a text length beyond the frame", echoWith({3, 0xFF, 0xFF, 0xFF, 0x01, 'a'})},
    };
    for (const auto& test : cases) {
        RawPeer peer;
        ASSERT_TRUE(peer.connected);
        peer.send(test.bytes);
        EXPECT_TRUE(peer.closedByService()) << test.what;
    }
    // The service itself goes on.
    auto connection = client();
    EXPECT_EQ(callAndWait(connection, "echo:withReply:", {Value::text("still here")}).kind,
              Outcome::Kind::reply);
    connection->invalidate();
}

TEST_F(Connections, AServiceThatHangsUpInterruptsAndTheNextCallConnectsAnew) {
    auto connection = client();
    std::atomic<int> interruptions{0};
    std::atomic<int> invalidations{0};
    connection->setInterruptionHandler([&] { ++interruptions; });
    connection->setInvalidationHandler([&] { ++invalidations; });
    const auto outcome = callAndWait(connection, "hangUp:withReply:", {Value::text("bye")});
    ASSERT_EQ(outcome.kind, Outcome::Kind::error);
    EXPECT_EQ(outcome.code, ConnectionError::Code::interrupted);

    EXPECT_EQ(callAndWait(connection, "echo:withReply:", {Value::text("again")}).kind, Outcome::Kind::reply);
    EXPECT_EQ(interruptions.load(), 1);
    EXPECT_EQ(invalidations.load(), 0);
    connection->invalidate();
    connection->invalidate();
    // Calls after invalidation fail at once; the handler ran once.
    const auto late = callAndWait(connection, "echo:withReply:", {Value::text("late")});
    EXPECT_EQ(late.kind, Outcome::Kind::error);
    EXPECT_EQ(late.code, ConnectionError::Code::invalid);
    EXPECT_EQ(invalidations.load(), 1);
}

TEST_F(Connections, AMissingServiceInvalidatesTheConnection) {
    auto connection = Connection::machService("group.com.tovesmark.halvern.absent");
    std::promise<void> invalidated;
    connection->setInvalidationHandler([&] { invalidated.set_value(); });
    connection->resume();
    const auto outcome = callAndWait(connection, "echo:withReply:", {Value::text("anyone?")});
    EXPECT_EQ(outcome.kind, Outcome::Kind::error);
    EXPECT_EQ(outcome.code, ConnectionError::Code::invalid);
    EXPECT_EQ(invalidated.get_future().wait_for(10s), std::future_status::ready);
}

TEST_F(Connections, TheListenerSideEndsWhenItsClientDoes) {
    auto connection = client();
    ASSERT_EQ(callAndWait(connection, "echo:withReply:", {Value::text("hello")}).kind, Outcome::Kind::reply);
    connection->invalidate();
    for (int attempt = 0; attempt < 1000 && service->peersGone->load() == 0; ++attempt) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(service->peersGone->load(), 1);
}

TEST_F(Connections, ARefusedConnectionIsClosedAndClientsWaitForResume) {
    service->refuse = true;
    auto refused = client();
    const auto outcome = callAndWait(refused, "echo:withReply:", {Value::text("let me in")});
    EXPECT_EQ(outcome.kind, Outcome::Kind::error);
    refused->invalidate();
    service->refuse = false;

    // A second service whose listener is not resumed yet: the call waits in the backlog, then is answered.
    const std::string later = "group.com.tovesmark.halvern.later";
    auto laterListener = Listener::machService(later);
    ASSERT_TRUE(laterListener);
    laterListener->setDelegate(service);
    auto connection = Connection::machService(later);
    connection->resume();
    std::promise<Value> answered;
    connection->remoteObjectProxy([](const ConnectionError&) {})
        .call("echo:withReply:", {Value::text("early")}, [&](Value value) { answered.set_value(value); });
    auto future = answered.get_future();
    EXPECT_EQ(future.wait_for(100ms), std::future_status::timeout);
    laterListener->resume();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), Value::text("early"));
    connection->invalidate();
}

} // namespace
} // namespace halvern::xpc
