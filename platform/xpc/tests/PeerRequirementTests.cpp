#include "platform/codesign/PeerValidation.h"
#include "platform/launch/DaemonService.h"
#include "platform/log/Logger.h"
#include "platform/paths/Paths.h"
#include "platform/xpc/Listener.h"
#include "platform/xpc/tests/OtherUsers.h"
#include "tests/support/Eventually.h"
#include "tests/support/LineProcess.h"
#include "tests/support/Signing.h"
#include "tests/support/Spawn.h"
#include "tests/support/TemporaryRoot.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace halvern::xpc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvern::testing::eventually;

const std::string ledgerService = "group.com.tovesmark.halvern.trafficbridge";
const std::string teamRequirement =
    std::string("anchor apple generic and certificate leaf[subject.OU] = \"") + HALVERN_TEAM_IDENTIFIER + "\"";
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
        connection->setInvalidationHandler([ended = ended] { ++*ended; });
        connection->resume();
        return true;
    }

    std::weak_ptr<Echo> self;
    std::atomic<int> delivered{0};
    // Accepted connections that ended; shared, since a connection may end after its listener's delegate.
    std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);

private:
    std::string requirement;
};

TEST_F(PeerRequirements, AListenerServesOnlyPeersThatSatisfyItsRequirementAndLogsWhyItRefusedTheOthers) {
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
        const char* logged; // why it was refused
    } cases[] = {
        {"the extension, signed under the team",
         peer("extension", TestIdentity{TestKey::development, "com.tovesmark.halvern.Proxy", team}), true,
         nullptr},
        {"another team",
         peer("stranger", TestIdentity{TestKey::otherDeveloper, "com.tovesmark.halvern.Proxy", "ZZZZZZZZZZ"}),
         false, "its program is not signed as one this service serves"},
        {"the team claimed with an untrusted key",
         peer("forger", TestIdentity{TestKey::untrusted, "com.tovesmark.halvern.Proxy", team}), false,
         "its program is not validly signed"},
        {"ad hoc", peer("adhoc", TestIdentity::adHoc("com.tovesmark.halvern.Proxy")), false,
         "its program is not signed as one this service serves"},
        {"unsigned", peer("unsigned", std::nullopt), false, "its program is not validly signed"},
        // Its path, which the log quotes, reads as a second line of the service's own.
        {"unsigned, named as a line of the log",
         peer("forger\n2026-01-01T00:00:00.000Z error com.tovesmark.halvern[xpc] Served process 1",
              std::nullopt),
         false, "its program is not validly signed"},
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
    // One line for each refused peer, naming its program and why (the peer itself is told nothing).
    std::lock_guard lock(capturedMutex);
    std::string lines;
    for (const auto& line : captured) {
        lines += line + "\n";
    }
    EXPECT_EQ(captured.size(), 5u) << lines;
    for (const auto& test : cases) {
        if (test.logged == nullptr) {
            continue;
        }
        auto name = test.program.filename().string();
        if (const auto at = name.find('\n'); at != std::string::npos) {
            name.replace(at, 1, "\\n"); // written out, on the line of the refusal
        }
        const auto named = "/" + name + ", ";
        EXPECT_TRUE(std::any_of(captured.begin(), captured.end(),
                                [&](const std::string& line) {
                                    return line.find("Refused process") != std::string::npos &&
                                           line.find(named) != std::string::npos &&
                                           line.find(test.logged) != std::string::npos;
                                }))
            << test.what << ":\n"
            << lines;
    }
    for (const auto& line : captured) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << "a line that holds another:\n" << line;
    }
}

// A service whose callers may each call some of its selectors. It answers "quick:withReply:" at once, on the
// thread that reads the call, and the others on the connection's queue.
class BoundService : public ExportedObject, public ListenerDelegate {
public:
    explicit BoundService(Callers callers) : callers(std::move(callers)) {}

    static Interface interface() {
        return Interface()
            .add("quick:withReply:", {ValueKind::text})
            .add("slow:withReply:", {ValueKind::text})
            .add("last:withReply:", {ValueKind::text});
    }

    void receive(const std::string&, std::vector<Value> arguments, Reply reply) override {
        reply(arguments[0]);
    }
    bool answerAtOnce(const std::string& selector, const std::vector<Value>& arguments,
                      const Reply& reply) override {
        if (selector != "quick:withReply:") {
            return false;
        }
        reply(arguments[0]);
        return true;
    }
    bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& connection) override {
        connection->setCallers(callers);
        connection->setExportedInterface(interface());
        connection->setExportedObject(self.lock());
        connection->resume();
        return true;
    }

    std::weak_ptr<BoundService> self;

private:
    Callers callers;
};

TEST_F(PeerRequirements, APeerGetsNoAnswerToASelectorItMayNotCallEvenOneAnsweredAtOnce) {
    const auto identified = [](const std::string& identifier) {
        return teamRequirement + " and identifier \"" + identifier + "\"";
    };
    auto service = std::make_shared<BoundService>(Callers{
        {identified("com.tovesmark.halvern.allowed"),
         CallerUsers::anyone(),
         {"quick:withReply:", "slow:withReply:", "last:withReply:"}},
        {identified("com.tovesmark.halvern.barred"), CallerUsers::anyone(), {"last:withReply:"}},
    });
    service->self = service;
    auto listener = Listener::machService(ledgerService);
    ASSERT_TRUE(listener);
    listener->setDelegate(service);
    listener->resume();

    const struct {
        const char* identifier;
        std::vector<std::string> lines; // the calls answered, in order
    } cases[] = {
        {"com.tovesmark.halvern.allowed",
         {"reply quick:withReply:", "reply slow:withReply:", "reply last:withReply:", "done"}},
        {"com.tovesmark.halvern.barred", {"reply last:withReply:", "done"}},
    };
    for (const auto& test : cases) {
        const auto program = peer(test.identifier, TestIdentity{TestKey::development, test.identifier, team});
        testing::LineProcess caller(
            program, {"calls", ledgerService, "quick:withReply:", "slow:withReply:", "last:withReply:"});
        std::vector<std::string> lines;
        while (const auto line = caller.nextLine()) {
            lines.push_back(*line);
        }
        EXPECT_EQ(lines, test.lines) << test.identifier;
        EXPECT_EQ(caller.finish(), 0) << test.identifier;
    }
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

testing::LineProcess runAs(uid_t user, const fs::path& program, const std::vector<std::string>& arguments) {
    const auto [wrapper, words] = users::asUser(user, program, arguments);
    return testing::LineProcess(wrapper, words);
}

// The sanitizer runtime of the test build objects to a library loaded before it; the attack is not about it.
std::string sanitizerOptionsForPreloading() {
    const char* current = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (current ? std::string(current) + ":" : "") +
           "verify_asan_link_order=0";
}

TEST_F(PeerRequirements, ASignedPeerRunningCodeItsSignatureDoesNotCoverOrUnderATracerIsRefused) {
    if (!users::canActAsOtherUsers()) {
        GTEST_SKIP() << "acting as another user needs root";
    }
    users::openToOtherUsers(root);
    auto echo = std::make_shared<Echo>(teamRequirement);
    echo->self = echo;
    auto listener = Listener::machService(ledgerService);
    ASSERT_TRUE(listener);
    listener->setDelegate(echo);
    listener->resume();

    const auto signedPeer =
        peer("extension", TestIdentity{TestKey::development, "com.tovesmark.halvern.Proxy", team});
    // The same program installed as an installation installs the app: the kernel starts it in secure execution.
    const auto installedPeer =
        peer("installed", TestIdentity{TestKey::development, "com.tovesmark.halvern.Proxy", team});
    testing::installForSecureExecution(installedPeer);
    const auto tracer = peer("debugger", std::nullopt);
    // The attacker's own library, in a folder of its own.
    const auto attackerFolder = root.path() / "attacker";
    fs::create_directories(attackerFolder);
    const auto library = attackerFolder / "libhelpful.so";
    fs::copy_file(HALVERN_XPC_TEST_PRELOAD, library);
    ASSERT_EQ(::chown(attackerFolder.c_str(), users::nobody, users::nobody), 0);
    ASSERT_EQ(::chown(library.c_str(), users::nobody, users::nobody), 0);

    const std::vector<std::string> call{"client", ledgerService, "", "hello"};
    auto with = [](std::vector<std::string> prefix, const std::vector<std::string>& rest) {
        prefix.insert(prefix.end(), rest.begin(), rest.end());
        return prefix;
    };
    const std::vector<std::string> ownNamespace{"/usr/bin/unshare", "--user", "--map-root-user"};
    const struct {
        const char* what;
        fs::path program;
        std::vector<std::string> arguments;
        const char* refused; // why, as the service logs it; null when it is served
        bool asTheServicesUser = false;
    } cases[] = {
        {"the installed program", installedPeer, call, nullptr},
        // Whoever starts it, the loader loaded nothing the starter named.
        {"the installed program with the attacker's library named", "/usr/bin/env",
         with({"LD_PRELOAD=" + library.string(), sanitizerOptionsForPreloading(), installedPeer.string()},
              call),
         nullptr},
        // Its starter (another user than the service's) could have had the loader load anything into it.
        {"the signed program as any user may start it", signedPeer, call,
         "the kernel did not start it in secure execution"},
        {"the signed program with the attacker's library preloaded", "/usr/bin/env",
         with({"LD_PRELOAD=" + library.string(), sanitizerOptionsForPreloading(), signedPeer.string()}, call),
         "the kernel did not start it in secure execution"},
        {"the installed program under the attacker's tracer", tracer,
         with({"traced", installedPeer.string()}, call),
         "a debugger or tracer (such as gdb or strace) is attached"},
        // The kernel starts a set-group-ID program under its starter's tracer in secure execution but without
        // the group: the tracer could have had it load anything before it let go.
        {"the installed program started under the attacker's tracer, which lets go of it at once", tracer,
         with({"traced-start", installedPeer.string()}, call),
         "its start did not give it the group its program is set-group-ID to"},
        // A namespace of its own numbers its groups as its maker likes, and lets its maker attach to it.
        {"the installed program in a user namespace of the attacker's", ownNamespace[0],
         with({ownNamespace[1], ownNamespace[2], installedPeer.string()}, call),
         "it runs in a user namespace of its own"},
        // Nothing else tells this one from a peer the service serves: it runs as the service's own user.
        {"the signed program in a user namespace of the service's own user", ownNamespace[0],
         with({ownNamespace[1], ownNamespace[2], signedPeer.string()}, call),
         "it runs in a user namespace of its own", true},
    };
    const auto previousSink = setLogSink(capture);
    int expectedDeliveries = 0;
    for (const auto& test : cases) {
        {
            std::lock_guard lock(capturedMutex);
            captured.clear();
        }
        auto attacker = test.asTheServicesUser ? testing::LineProcess(test.program, test.arguments)
                                               : runAs(users::nobody, test.program, test.arguments);
        const auto line = attacker.nextLine().value_or("");
        if (test.refused == nullptr) {
            EXPECT_EQ(line, "reply hello") << test.what;
            ++expectedDeliveries;
        } else {
            EXPECT_EQ(line, "error 4097") << test.what << ": the connection is closed without a reply";
            // Logged before the connection closes.
            std::lock_guard lock(capturedMutex);
            EXPECT_TRUE(std::any_of(captured.begin(), captured.end(),
                                    [&](const std::string& logged) {
                                        return logged.find("Refused process") != std::string::npos &&
                                               logged.find(test.refused) != std::string::npos;
                                    }))
                << test.what << ": the log says why\n"
                << (captured.empty() ? std::string("(nothing logged)") : captured.back());
        }
        EXPECT_EQ(echo->delivered.load(), expectedDeliveries) << test.what;
    }
    setLogSink(previousSink);
}

// Holds a check of a peer once it has read whom the process runs as and that it is out of its user's reach,
// until the test lets it go on.
struct CheckHold {
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool holding = false;  // behind mutex
    static inline bool released = false; // behind mutex

    static void pause(pid_t, codesign::PeerCheckStep passed) {
        if (passed != codesign::PeerCheckStep::process) {
            return;
        }
        std::unique_lock lock(mutex);
        holding = true;
        changed.notify_all();
        changed.wait(lock, [] { return released; });
    }
    static bool isHolding() {
        std::lock_guard lock(mutex);
        return holding;
    }
    static void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

TEST_F(PeerRequirements, NothingWrittenBeforeATrustedProgramRanOrByAnotherProcessIsDelivered) {
    if (!users::canActAsOtherUsers()) {
        GTEST_SKIP() << "acting as another user needs root";
    }
    users::openToOtherUsers(root);
    const auto trusted = peer("app", TestIdentity{TestKey::development, "com.tovesmark.halvern", team});
    // Installed as an installation installs the app, so that, run by another user, it passes every look.
    const auto installed = peer("installed-app", TestIdentity{TestKey::development, "com.tovesmark.halvern", team});
    testing::installForSecureExecution(installed);
    const auto attackerProgram = peer("attacker", std::nullopt);
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        std::set<std::string> linesBefore; // what it prints once its bytes are written
        std::string lineAfter;             // what it prints once the service has judged them
        bool execWhileChecked;             // told to run the program once the check has looked at it
        const char* refused = nullptr;     // why, as the service logs it for a peer that still holds its end
    } cases[] = {
        {"a call written before running the trusted program",
         {"write-then-exec", ledgerService, trusted.string(), "idle"},
         {"ready"},
         "",
         false},
        {"a call written by a child once its parent runs the trusted program",
         {"fork-then-exec", ledgerService, trusted.string(), "idle"},
         {"ready", "sent"},
         "closed",
         false},
        // Its socket closes on exec, so it still held it when the check began: the check must not believe that
        // of the program it runs when the check ends.
        {"a call written before running the installed program, which it runs while it is checked",
         {"write-then-exec-when-told", ledgerService, installed.string(), "idle"},
         {"ready"},
         "",
         true},
        // The connection is handed to the program it runs, which holds it on a descriptor that closes on exec
        // when the check looks: only the group it connected with (its starter's) tells it from one the program
        // made.
        {"a call written before running the installed program, to which the connection is handed",
         {"hand-over-then-exec", ledgerService, installed.string(), "receive-descriptor"},
         {"holding"},
         "",
         false,
         "it made this connection without its program's group"},
    };
    const auto previousSink = setLogSink(capture);
    for (const auto& test : cases) {
        auto echo = std::make_shared<Echo>(teamRequirement);
        echo->self = echo;
        // Not resumed yet: the service looks at the connection only once the trusted program runs.
        auto listener = Listener::machService(ledgerService);
        ASSERT_TRUE(listener);
        listener->setDelegate(echo);
        {
            std::lock_guard lock(capturedMutex);
            captured.clear();
        }
        auto attacker = runAs(users::nobody, attackerProgram, test.arguments);
        std::set<std::string> seen;
        while (seen != test.linesBefore) {
            const auto line = attacker.nextLine();
            ASSERT_TRUE(line) << test.what;
            seen.insert(*line);
        }
        if (test.execWhileChecked) {
            codesign::setPeerCheckPause(&CheckHold::pause);
        }
        listener->resume();
        if (test.execWhileChecked) {
            EXPECT_TRUE(eventually(&CheckHold::isHolding, 30)) << test.what << ": the check began";
            attacker.send("exec");
            EXPECT_EQ(attacker.nextLine().value_or(""), "ready") << test.what << ": the installed program runs";
            CheckHold::release();
        }
        EXPECT_TRUE(eventually([&] { return echo->ended->load() == 1; }, 30))
            << test.what << ": the connection is closed";
        EXPECT_EQ(echo->delivered.load(), 0) << test.what;
        if (!test.lineAfter.empty()) {
            EXPECT_EQ(attacker.nextLine().value_or(""), test.lineAfter) << test.what;
        }
        if (test.refused != nullptr) {
            std::lock_guard lock(capturedMutex);
            EXPECT_TRUE(std::any_of(
                captured.begin(), captured.end(),
                [&](const std::string& line) { return line.find(test.refused) != std::string::npos; }))
                << test.what << ": the log says why\n"
                << (captured.empty() ? std::string("(nothing logged)") : captured.back());
        }
        codesign::setPeerCheckPause(nullptr);
        listener->invalidate();
    }
    setLogSink(previousSink);
}

// A setgid program keeps its group on one thread of its own, which makes its connections; the kernel gives a service
// the group of the thread that connected. Every other thread is without the group, as libdbus must see it; a
// program that is not setgid connects as itself.
TEST_F(PeerRequirements, ASetgidProgramConnectsWithItsGroupFromOneThreadAndIsWithoutItElsewhere) {
    if (!users::canActAsOtherUsers()) {
        GTEST_SKIP() << "setgid programs and other users need root";
    }
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer's runtime starts a thread of its own at the first thread start, which keeps the "
                    "group: the program rightly refuses to go on";
#endif
    users::openToOtherUsers(root);
    const auto plain = peer("plain", std::nullopt);
    const auto installed = peer("installed", std::nullopt);
    testing::installForSecureExecution(installed);
    const auto path = root.path() / "listening";
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::listen(listening, 4), 0);
    const auto nobody = std::to_string(users::nobody);
    const auto none = nobody + " " + nobody + " " + nobody;
    const struct {
        const char* what;
        fs::path program;
        gid_t connectingGroup;
    } cases[] = {
        {"a program that is not setgid", plain, users::nobody},
        {"a setgid program", installed, testing::secureExecutionGroup},
    };
    for (const auto& test : cases) {
        auto program = runAs(users::nobody, test.program, {"connecting-thread", path.string()});
        EXPECT_EQ(program.nextLine().value_or(""), "main " + none) << test.what;
        EXPECT_EQ(program.nextLine().value_or(""), "thread " + none) << test.what;
        EXPECT_EQ(program.nextLine().value_or(""), "connected") << test.what;
        const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0) << test.what;
        ucred credentials{};
        socklen_t length = sizeof credentials;
        ASSERT_EQ(::getsockopt(accepted, SOL_SOCKET, SO_PEERCRED, &credentials, &length), 0);
        EXPECT_EQ(credentials.gid, test.connectingGroup) << test.what;
        EXPECT_EQ(credentials.uid, users::nobody) << test.what;
        ::close(accepted);
        program.closeInput();
        EXPECT_EQ(program.finish(), 0) << test.what;
    }
    // A thread started before it keeps the group, which it must then not use as if only its own connections
    // held it.
    auto early = runAs(users::nobody, installed, {"connecting-thread", "--thread-first", path.string()});
    EXPECT_EQ(early.nextLine().value_or(""), "kept elsewhere");
    EXPECT_EQ(early.finish(), 1);
    ::close(listening);
}

// A listening socket of the service made by this (root) process and handed to a server run as another user,
// as systemd hands its sockets over.
class HandedOverServer {
public:
    HandedOverServer(const fs::path& program, uid_t user, const std::string& service) {
        const auto path = paths::serviceSocket(service);
        ::unlink(path.c_str());
        const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::chmod(path.c_str(), 0666);
        EXPECT_EQ(::listen(listening, 16), 0);
        int input[2];
        int output[2];
        EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, listening, 3);
        const auto [wrapper, words] = users::asUser(user, program, {"server", service, ""});
        std::vector<std::string> arguments{"-c", "export LISTEN_PID=$$ LISTEN_FDS=1; exec \"$0\" \"$@\"",
                                           wrapper.string()};
        arguments.insert(arguments.end(), words.begin(), words.end());
        pid = testing::spawnProgram("/bin/sh", arguments, actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(listening);
        ::close(input[0]);
        ::close(output[1]);
        toServer = input[1];
        fromServer = output[0];
    }
    ~HandedOverServer() {
        ::close(toServer);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(fromServer);
    }
    bool ready() const {
        std::string line;
        char c = 0;
        pollfd wait{fromServer, POLLIN, 0};
        while (::poll(&wait, 1, 20'000) > 0 && ::read(fromServer, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        return line == "ready";
    }

private:
    pid_t pid = -1;
    int toServer = -1;
    int fromServer = -1;
};

TEST_F(PeerRequirements, AnUnprivilegedClientTrustsARootServiceItCannotInspectOnlyThroughItsInstallation) {
    if (!users::canActAsOtherUsers()) {
        GTEST_SKIP() << "acting as another user needs root";
    }
    users::openToOtherUsers(root);
    // The helper's launch description names the program that serves the service.
    const auto helper = peer("HalvernTrafficBridge",
                             TestIdentity{TestKey::development, "com.tovesmark.halvern.trafficbridge", team});
    ASSERT_TRUE(launch::DaemonService("com.tovesmark.halvern.trafficbridge.plist")
                    .registerService({"com.tovesmark.halvern.trafficbridge", helper, {ledgerService}}));
    const auto client = peer("client", std::nullopt);
    const std::vector<std::string> call{"client", ledgerService, helperRequirement, "hello"};

    // This process (root, and no signed helper at all) serves the service from the root-owned runtime folder.
    auto echo = std::make_shared<Echo>("");
    echo->self = echo;
    auto listener = Listener::machService(ledgerService);
    ASSERT_TRUE(listener);
    listener->setDelegate(echo);
    listener->resume();
    const auto runtime = paths::runtimeFolder();
    {
        auto user = runAs(users::nobody, client, call);
        EXPECT_EQ(user.nextLine().value_or(""), "reply hello") << "a root service only root can have started";
    }
    ASSERT_EQ(::chmod(runtime.c_str(), 0777), 0);
    {
        auto user = runAs(users::nobody, client, call);
        EXPECT_EQ(user.nextLine().value_or(""), "error 4099") << "a socket folder anyone may write to";
    }
    ASSERT_EQ(::chmod(runtime.c_str(), 0755), 0);
    listener->invalidate();

    // The same socket in the same folder, served by a process of another user.
    const auto server = peer("server", std::nullopt);
    HandedOverServer other(server, users::anotherUser, ledgerService);
    ASSERT_TRUE(other.ready());
    {
        auto user = runAs(users::nobody, client, call);
        EXPECT_EQ(user.nextLine().value_or(""), "error 4099") << "a service that does not run as root";
    }
}

TEST_F(PeerRequirements, ManyConnectionsOfAStrangerTakeNoThreadEachAndTheServiceGoesOn) {
    if (!users::canActAsOtherUsers()) {
        GTEST_SKIP() << "acting as another user needs root";
    }
    users::openToOtherUsers(root);
    // The service runs as another user allowed 64 threads, in a runtime folder of its own.
    const auto runtime = paths::runtimeFolder();
    fs::create_directories(runtime);
    ASSERT_EQ(::chown(runtime.c_str(), users::anotherUser, users::anotherUser), 0);
    const auto server = peer("server", std::nullopt);
    const auto [wrapper, words] =
        users::asUser(users::anotherUser, server, {"server", ledgerService, teamRequirement});
    std::vector<std::string> arguments{"--nproc=64", "--", wrapper.string()};
    arguments.insert(arguments.end(), words.begin(), words.end());
    testing::LineProcess service("/usr/bin/prlimit", arguments);
    ASSERT_EQ(service.nextLine().value_or(""), "ready");

    // A hundred connections at once of a program of another team, which the service must hash to refuse.
    const auto stranger =
        peer("stranger", TestIdentity{TestKey::otherDeveloper, "com.example.stranger", "ZZZZZZZZZZ"});
    auto attacker = runAs(users::anotherUser, stranger, {"hold", ledgerService, "100"});
    ASSERT_EQ(attacker.nextLine().value_or(""), "opened 100");
    int closed = 0;
    while (closed < 100) {
        const auto line = attacker.nextLine();
        ASSERT_TRUE(line && line->starts_with("closed ")) << line.value_or("(nothing)");
        closed = std::stoi(line->substr(7));
    }
    // The service still serves its own team.
    const auto teamClient =
        peer("client", TestIdentity{TestKey::development, "com.tovesmark.halvern.Proxy", team});
    auto client =
        runAs(users::anotherUser, teamClient, {"--stay-dumpable", "client", ledgerService, "", "hello"});
    EXPECT_EQ(client.nextLine().value_or(""), "reply hello");
    EXPECT_EQ(client.finish(), 0);
    service.closeInput();
    EXPECT_EQ(service.finish(), 0) << "the service ends normally";
}

} // namespace
} // namespace halvern::xpc
