#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/paths/Paths.h"
#include "platform/xpc/FrameBudget.h"
#include "platform/xpc/Listener.h"
#include "platform/xpc/Message.h"
#include "platform/xpc/tests/OtherUsers.h"
#include "tests/support/Eventually.h"
#include "tests/support/LineProcess.h"
#include "tests/support/TemporaryRoot.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace halvern::xpc {
namespace {

using namespace std::chrono_literals;
using halvern::testing::eventually;

const std::string serviceName = "group.com.tovesmark.halvern.test";

Interface serviceInterface() {
    return Interface()
        .add("echo:withReply:", {ValueKind::text})
        .add("echoData:withReply:", {ValueKind::data})
        .add("add:to:withReply:", {ValueKind::real, ValueKind::real})
        .add("record:withReply:", {ValueKind::real})
        .add("later:withReply:", {ValueKind::boolean})
        .add("never:withReply:", {ValueKind::text})
        .add("hangUp:withReply:", {ValueKind::text})
        .add("hold:withReply:", {ValueKind::text})
        .add("wait:withReply:", {ValueKind::data});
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
        } else if (selector == "hold:withReply:") {
            // Answered only when the test says so.
            std::lock_guard lock(mutex);
            held.push_back(reply);
            ++heldCount;
        } else if (selector == "wait:withReply:") {
            // Keeps the connection's queue, and the call's bytes, until the gate opens.
            ++waiting;
            gate.wait();
            reply(Value::boolean(true));
        }
    }

    // Records are answered where they arrive whenever the connection is free.
    bool answerAtOnce(const std::string& selector, const std::vector<Value>& arguments,
                      const Reply& reply) override {
        if (selector != "record:withReply:") {
            return false;
        }
        {
            std::lock_guard lock(mutex);
            recorded.push_back(*arguments[0].asReal());
        }
        ++answeredAtOnce;
        reply(Value::boolean(true));
        return true;
    }

    void answerHeldCalls() {
        std::lock_guard lock(mutex);
        for (const auto& reply : std::exchange(held, {})) {
            reply(Value::text("answered"));
        }
    }

    std::size_t acceptedCount() {
        std::lock_guard lock(mutex);
        return accepted.size();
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
    std::shared_future<void> gate;
    std::atomic<int> waiting{0};
    std::atomic<int> heldCount{0};
    std::atomic<int> answeredAtOnce{0};
    // Counts the accepted connections that ended; shared, since a connection may end after its service.
    std::shared_ptr<std::atomic<int>> peersGone = std::make_shared<std::atomic<int>>(0);

private:
    std::mutex mutex;
    std::vector<double> recorded;                      // behind mutex
    std::vector<std::shared_ptr<Connection>> accepted; // behind mutex
    std::vector<Reply> held;                           // behind mutex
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
    // Records arriving in a burst wait behind one another on the connection's queue; one that finds it free is
    // answered where it arrives.
    EXPECT_TRUE(eventually([&] {
        return callAndWait(connection, "record:withReply:", {Value::real(301)}).kind == Outcome::Kind::reply &&
               service->answeredAtOnce.load() > 0;
    })) << "records are answered where they arrive";
    connection->invalidate();
}

TEST_F(Connections, ACallAnsweredAtOnceNeverOvertakesOneStillBeingHandled) {
    std::promise<void> open;
    service->gate = open.get_future().share();
    auto connection = client();
    auto proxy = connection->remoteObjectProxy([](const ConnectionError&) {});
    std::mutex mutex;
    std::vector<std::string> replies;
    proxy.call("wait:withReply:", {Value::data({1})}, [&](Value) {
        std::lock_guard lock(mutex);
        replies.push_back("wait");
    });
    ASSERT_TRUE(eventually([&] { return service->waiting.load() == 1; }));
    const auto heldBefore = detail::FrameBudget::shared().used();
    proxy.call("record:withReply:", {Value::real(1)}, [&](Value) {
        std::lock_guard lock(mutex);
        replies.push_back("record");
    });
    // The record has arrived (its frame waits, holding its room) behind the call that holds the connection,
    // though it could be answered at once.
    ASSERT_TRUE(eventually([&] { return detail::FrameBudget::shared().used() > heldBefore; }));
    EXPECT_TRUE(service->recordedValues().empty());
    open.set_value();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return replies.size() == 2;
    }));
    EXPECT_EQ(replies, (std::vector<std::string>{"wait", "record"}));
    connection->invalidate();
}

TEST_F(Connections, RepliesHandledOnArrivalComeBackAndAHandlerThatFailsEndsItsConnection) {
    auto connection = Connection::machService(serviceName);
    connection->setRemoteInterface(serviceInterface());
    connection->handleRepliesOnArrival();
    connection->resume();
    for (int index = 0; index < 20; ++index) {
        const auto outcome =
            callAndWait(connection, "add:to:withReply:", {Value::real(index), Value::real(1)});
        ASSERT_EQ(outcome.kind, Outcome::Kind::reply);
        EXPECT_EQ(outcome.value, Value::real(index + 1));
    }
    std::atomic<bool> invalidated{false};
    connection->setInvalidationHandler([&] { invalidated = true; });
    auto proxy = connection->remoteObjectProxy([](const ConnectionError&) {});
    proxy.call("echo:withReply:", {Value::text("boom")},
               [](Value) { throw std::runtime_error("handler failed"); });
    ASSERT_TRUE(eventually([&] { return invalidated.load(); }));
    EXPECT_EQ(callAndWait(connection, "echo:withReply:", {Value::text("after")}).kind, Outcome::Kind::error);
    // The service serves its other clients on.
    EXPECT_EQ(callAndWait(client(), "echo:withReply:", {Value::text("other")}).value, Value::text("other"));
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
    // Time stands still: on a busy machine the largest frame can take longer to arrive than the idle time
    // after which the service would close the connection.
    dispatch::TestClock clock; // before the connection, whose watch it then holds back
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
    explicit RawPeer(const std::string& service = serviceName) {
        descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto path = paths::serviceSocket(service).string();
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected = ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval patience{60, 0}; // generous: a 32 MiB frame may take long under the sanitizers
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    }
    ~RawPeer() { ::close(descriptor); }

    void send(const std::vector<std::uint8_t>& bytes) const { ASSERT_TRUE(sendAll(bytes)); }
    // Whether all the bytes could be sent (blocking while the service is slow to read them).
    bool sendAll(const std::vector<std::uint8_t>& bytes) const {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const auto count = ::send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (count <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(count);
        }
        return true;
    }
    // The body of the next frame the service sends; none when it closes or stays silent.
    std::optional<std::vector<std::uint8_t>> nextFrame() const {
        std::uint8_t head[4];
        if (!receiveAll(head, sizeof head)) {
            return std::nullopt;
        }
        std::vector<std::uint8_t> body(static_cast<std::size_t>(head[0]) | (head[1] << 8) | (head[2] << 16) |
                                       (static_cast<std::size_t>(head[3]) << 24));
        if (!receiveAll(body.data(), body.size())) {
            return std::nullopt;
        }
        return body;
    }
    // Whether the service closed the connection (rather than replying or staying silent).
    bool closedByService() const {
        std::uint8_t byte = 0;
        return ::recv(descriptor, &byte, 1, 0) == 0;
    }

    int socket() const { return descriptor; }

    bool connected = false;

private:
    bool receiveAll(std::uint8_t* bytes, std::size_t size) const {
        std::size_t received = 0;
        while (received < size) {
            const auto count = ::recv(descriptor, bytes + received, size - received, 0);
            if (count <= 0) {
                return false;
            }
            received += static_cast<std::size_t>(count);
        }
        return true;
    }

    int descriptor = -1;
};

std::vector<std::uint8_t> callFrame(const std::string& selector, std::vector<Value> arguments) {
    return *encodeFrame(CallMessage{1, selector, std::move(arguments)});
}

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

TEST_F(Connections, BytesWrittenByAnotherProcessThanThePeerCloseTheConnection) {
    RawPeer peer;
    ASSERT_TRUE(peer.connected);
    const auto frame = callFrame("echo:withReply:", {Value::text("from a child")});
    // A child holding the peer's socket writes a well-formed call: it is not the process that connected.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto written = ::write(peer.socket(), frame.data(), frame.size());
        ::_exit(written == static_cast<ssize_t>(frame.size()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(peer.closedByService()) << "no reply, and the connection is closed";

    // The peer's own calls are served.
    RawPeer honest;
    honest.send(frame);
    EXPECT_TRUE(honest.nextFrame().has_value());
}

TEST_F(Connections, AnIdlePeerIsClosedButNotOneWaitingForItsReply) {
    dispatch::TestClock clock; // before the connections, whose watches it then drives
    RawPeer idle;
    RawPeer waiting;
    waiting.send(callFrame("hold:withReply:", {Value::text("take your time")}));
    ASSERT_TRUE(eventually([&] { return service->heldCount.load() == 1; }));

    clock.advance(Connection::idleTimeout);
    EXPECT_TRUE(idle.closedByService());
    // The one whose call is in progress is still served.
    waiting.send(callFrame("echo:withReply:", {Value::text("still there?")}));
    EXPECT_TRUE(waiting.nextFrame().has_value());
    service->answerHeldCalls();
    EXPECT_TRUE(waiting.nextFrame().has_value());

    // Answered and idle again.
    clock.advance(Connection::idleTimeout);
    EXPECT_TRUE(waiting.closedByService());
}

TEST_F(Connections, APeerThatDoesNotReadItsRepliesIsClosed) {
    RawPeer peer;
    const auto call = callFrame("echoData:withReply:", {Value::data(Data(1 << 20, 0x5A))});
    // Far more replies than the connection may hold unread: the service hangs up before they are all asked.
    int sent = 0;
    while (sent < 300 && peer.sendAll(call)) {
        ++sent;
    }
    EXPECT_LT(sent, 300);
}

TEST_F(Connections, FramesWaitingToBeHandledTakeNoMoreThanTheProcessBudget) {
    // Time stands still: the fourth peer's frame stays incomplete until room is given back, and on a busy
    // machine that can take longer than the idle time after which the service would close its connection.
    dispatch::TestClock clock; // before the connections, whose watches it then holds back
    std::promise<void> gate;
    service->gate = gate.get_future().share();
    const std::string selector = "wait:withReply:";
    const auto size = maximumFrameLength - (1 + 8 + 2 + selector.size() + 1 + 1 + 4);
    const auto frame = callFrame(selector, {Value::data(Data(size, 0x11))});
    // Four of the largest calls at once, each held by the service once it arrives.
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<std::thread> writers;
    for (int index = 0; index < 4; ++index) {
        peers.push_back(std::make_unique<RawPeer>());
        writers.emplace_back([&frame, peer = peers.back().get()] { peer->sendAll(frame); });
    }
    // Three whole frames fit in the budget; the fourth waits, read no further, for room.
    const auto& budget = detail::FrameBudget::shared();
    EXPECT_TRUE(eventually([&] { return service->waiting.load() == 3 && budget.waiting() == 1; }, 180));
    EXPECT_EQ(service->waiting.load(), 3);
    EXPECT_LE(budget.used(), detail::FrameBudget::capacity);

    gate.set_value();
    for (const auto& peer : peers) {
        EXPECT_TRUE(peer->nextFrame().has_value()) << "every call is answered once room is given back";
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(service->waiting.load(), 4);
}

TEST_F(Connections, OneUserHoldsOnlySoManyConnectionsAndOthersAreStillServed) {
    if (!users::canActAsOtherUsers()) {
        GTEST_SKIP() << "acting as another user needs root";
    }
    users::openToOtherUsers(root);
    const auto peerCopy = root.path() / "bin" / "peer";
    std::filesystem::create_directories(peerCopy.parent_path());
    std::filesystem::copy_file(HALVERN_XPC_TEST_PEER, peerCopy);
    const auto [program, arguments] = users::asUser(users::nobody, peerCopy, {"hold", serviceName, "100"});
    testing::LineProcess holder(program, arguments);
    ASSERT_EQ(holder.nextLine().value_or(""), "opened 100");
    // The service closes what is beyond the user's share at once, and keeps the rest.
    int closed = 0;
    while (closed < 36) {
        const auto line = holder.nextLine();
        ASSERT_TRUE(line && line->starts_with("closed ")) << line.value_or("(nothing)");
        closed = std::stoi(line->substr(7));
    }
    EXPECT_EQ(closed, 36);
    EXPECT_TRUE(eventually([&] { return service->acceptedCount() == 64; }));

    auto connection = client();
    EXPECT_EQ(callAndWait(connection, "echo:withReply:", {Value::text("me too")}).kind, Outcome::Kind::reply);
    connection->invalidate();
}

// The thread of a process that waits on its sockets, by its name.
std::optional<std::string> socketThreadStatus(pid_t pid) {
    const auto tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "halvern-sockets") {
            std::ifstream status(entry.path() / "status");
            return std::string(std::istreambuf_iterator<char>(status), {});
        }
    }
    return std::nullopt;
}

long voluntarySwitches(pid_t pid) {
    const auto status = socketThreadStatus(pid).value_or("");
    const auto at = status.find("voluntary_ctxt_switches:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 24));
}

std::size_t openDescriptors(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++count;
    }
    return count;
}

TEST_F(Connections, AListenerOutOfDescriptorsWaitsInsteadOfSpinningAndServesOnceSomeAreFree) {
    const std::string limited = "group.com.tovesmark.halvern.limited";
    constexpr std::size_t descriptorLimit = 64;
    testing::LineProcess server("/usr/bin/prlimit", {"--nofile=" + std::to_string(descriptorLimit), "--",
                                                     HALVERN_XPC_TEST_PEER, "server", limited, ""});
    ASSERT_EQ(server.nextLine().value_or(""), "ready");
    std::vector<std::unique_ptr<RawPeer>> peers;
    peers.push_back(std::make_unique<RawPeer>(limited));
    // Served while descriptors are left.
    peers.back()->send(callFrame("echo:withReply:", {Value::text("first")}));
    ASSERT_TRUE(peers.back()->nextFrame().has_value());
    ucred credentials{};
    socklen_t length = sizeof credentials;
    ASSERT_EQ(::getsockopt(peers.back()->socket(), SOL_SOCKET, SO_PEERCRED, &credentials, &length), 0);
    const pid_t pid = credentials.pid;
    while (peers.size() < 2 * descriptorLimit) {
        peers.push_back(std::make_unique<RawPeer>(limited));
    }
    ASSERT_TRUE(eventually([&] { return openDescriptors(pid) >= descriptorLimit; }));

    // Connections still wait in its backlog: a listener that kept trying would never sleep.
    const auto before = voluntarySwitches(pid);
    ASSERT_GE(before, 0);
    EXPECT_TRUE(eventually([&] { return voluntarySwitches(pid) > before + 5; }, 30));

    peers.clear();
    auto connection = Connection::machService(limited);
    connection->setRemoteInterface(Interface().add("echo:withReply:", {ValueKind::text}));
    connection->resume();
    EXPECT_EQ(callAndWait(connection, "echo:withReply:", {Value::text("room now?")}, 60s).kind,
              Outcome::Kind::reply);
    connection->invalidate();
}

} // namespace
} // namespace halvern::xpc
