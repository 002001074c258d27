// halvern-ctl gives up with "no answer" (status 3) within its time-out, however the bus or its parent behave,
// and writes an answer that came in time whole. It answers --help and --version, shows what it was given
// without its control characters, and says beside an empty listing that there are no profiles.
#include "app/automation/scripting/ScriptingBus.h"
#include "app/platform/private-bus/PrivateBus.h"
#include "app/platform/test-support/QtTestSupport.h"
#include "tests/support/LineProcess.h"
#include "tests/support/Signing.h"
#include "tests/support/Spawn.h"
#include "tests/support/TemporaryRoot.h"

#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace halvern {
namespace {

// Owns the app's name and takes every call without ever answering one.
class SilentApp : public QDBusVirtualObject {
public:
    explicit SilentApp(QDBusConnection connection) : connection(std::move(connection)) {
        this->connection.registerVirtualObject(scripting::objectPath, this, QDBusConnection::SubPath);
        owned = this->connection.registerService(scripting::serviceName);
    }
    ~SilentApp() override { connection.unregisterObject(scripting::objectPath); }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage&, const QDBusConnection&) override {
        ++calls;
        return true; // handled: nothing is sent back
    }

    QDBusConnection connection;
    bool owned = false;
    std::atomic<int> calls{0};
};

// Owns the app's name and answers every call at once with the same list of lines.
class AnsweringApp : public QDBusVirtualObject {
public:
    AnsweringApp(QDBusConnection connection, QStringList answer)
        : connection(std::move(connection)), answer(std::move(answer)) {
        this->connection.registerVirtualObject(scripting::objectPath, this, QDBusConnection::SubPath);
        owned = this->connection.registerService(scripting::serviceName);
    }
    ~AnsweringApp() override { connection.unregisterObject(scripting::objectPath); }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& from) override {
        return from.send(message.createReply(QVariant(answer)));
    }

    QDBusConnection connection;
    QStringList answer;
    bool owned = false;
};

std::string tool() {
    return (testing::buildFolder() / "app/automation/scripting/halvern-ctl").string();
}

// The exit status of a child adopted from its ended parent, once it has ended within the generous bound; nothing
// otherwise (it is then killed).
std::optional<int> adoptedExitStatus(pid_t process) {
    const auto status = testing::waitForExit(process, 120);
    if (!status) {
        ::kill(process, SIGKILL);
        ::waitpid(process, nullptr, 0);
        return std::nullopt;
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

// What a run of the tool gave: its exit status, standard output and standard error.
struct Run {
    int exitCode = -1;
    std::string output;
    std::string error;
};

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the tool to its end, this process serving the bus meanwhile; its output goes to files, which hold any
// bytes as given.
Run runTool(const std::vector<std::string>& arguments) {
    testing::TemporaryFolder folder;
    const auto output = folder.path() / "output";
    const auto error = folder.path() / "error";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    testing::ChildProcess child(tool(), arguments, actions);
    posix_spawn_file_actions_destroy(&actions);
    std::optional<int> status;
    EXPECT_TRUE(testing::processEventsUntil([&] { return (status = child.wait(0)).has_value(); }, 120));
    return {status.value_or(-1), contents(output), contents(error)};
}

TEST(HalvernCtl, AnswersHelpAndVersionWithoutTheBus) {
    testing::ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    for (const std::string option : {"--help", "-h"}) {
        const auto run = runTool({option});
        EXPECT_EQ(run.exitCode, 0) << option;
        EXPECT_TRUE(run.output.starts_with("Usage: halvern-ctl SUBCOMMAND")) << run.output;
        EXPECT_NE(run.output.find("\n  --version "), std::string::npos) << run.output;
        EXPECT_EQ(run.error, "") << option;
    }
    const auto version = runTool({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(version.output.starts_with("halvern-ctl 1.0 (build ")) << version.output;
    EXPECT_TRUE(version.output.ends_with(")\n")) << version.output;
    EXPECT_EQ(version.error, "");
}

// A terminal shows what the tool was given and acts on none of it: control characters (C0, DEL, C1) and bytes
// that are no UTF-8 are written out, and backslashes doubled so that a typed "\x1b" stays told apart.
TEST(HalvernCtl, ShowsAnUnknownSubcommandWithoutItsControlCharacters) {
    const struct {
        std::string given;
        std::string shown;
    } cases[] = {
        {"\x1b]0;owned\x07"
         "clear",
         "unknown subcommand \\x1b]0;owned\\x07clear"},
        {"two\nlines\r", "unknown subcommand two\\x0alines\\x0d"},
        {"\x7f\x01", "unknown subcommand \\x7f\\x01"},
        {"\xc2\x9b"
         "2J",
         "unknown subcommand \\xc2\\x9b2J"}, // C1 CSI, as UTF-8
        {"\x9b"
         "2J\xff\xe2\x82",
         "unknown subcommand \\x9b2J\\xff\\xe2\\x82"},                            // no UTF-8
        {"\xc0\xaf\xed\xa0\x80", "unknown subcommand \\xc0\\xaf\\xed\\xa0\\x80"}, // overlong, surrogate
        {"back\\x1b", "unknown subcommand back\\\\x1b"},
        {"caf\u00e9\u00a0\u2192\U0001F600", "unknown subcommand caf\u00e9\u00a0\u2192\U0001F600"},
        {"--colour\x1b[31m", "unknown option --colour\\x1b[31m"},
    };
    for (const auto& test : cases) {
        const auto run = runTool({test.given});
        EXPECT_EQ(run.exitCode, 2) << test.shown;
        EXPECT_TRUE(run.error.starts_with("halvern-ctl: " + test.shown + "\n\nUsage: ")) << run.error;
        EXPECT_EQ(run.output, "");
    }
}

// Scripts read the listing a profile a line: without profiles it stays empty, and standard error says so.
TEST(HalvernCtl, SaysBesideAnEmptyListingThatThereAreNoProfiles) {
    testing::PrivateBus bus;
    AnsweringApp app(bus.connect(), {});
    ASSERT_TRUE(app.owned);
    const auto none = runTool({"list-profiles"});
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_EQ(none.output, "");
    EXPECT_EQ(none.error, "halvern-ctl: there are no profiles\n");

    app.answer = {"00000000-0000-0000-0000-000000000001 · Home"};
    const auto one = runTool({"list-profiles"});
    EXPECT_EQ(one.exitCode, 0);
    EXPECT_EQ(one.output, "00000000-0000-0000-0000-000000000001 · Home\n");
    EXPECT_EQ(one.error, "");
}

TEST(HalvernCtl, GivesUpWithNoAnswerWhenNoneComesWithinItsTimeOut) {
    testing::PrivateBus bus;
    SilentApp app(bus.connect());
    ASSERT_TRUE(app.owned);

    testing::ScopedEnvironment timeout("HALVERN_CTL_TIMEOUT", "2");
    testing::ChildProcess waiting(tool(), {"set-control", "false"});
    ASSERT_TRUE(testing::processEventsUntil([&] { return app.calls > 0; }));
    EXPECT_EQ(waiting.wait(120), 3);
}

TEST(HalvernCtl, GivesUpWithNoAnswerWithItsParentGone) {
    // Orphans of this test come to it, so that it can wait for the tool once its parent has ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    testing::PrivateBus bus;
    SilentApp app(bus.connect());
    ASSERT_TRUE(app.owned);

    // A shell starts the tool, says its pid, and ends once its input does.
    testing::LineProcess parent("/bin/sh",
                                {"-c", "HALVERN_CTL_TIMEOUT=2 \"$0\" set-control false & echo $!; read -r line", tool()});
    const auto line = parent.nextLine(60);
    ASSERT_TRUE(line);
    const pid_t waiting = std::stoi(*line);
    ASSERT_TRUE(testing::processEventsUntil([&] { return app.calls > 0; }));
    parent.finish();
    EXPECT_EQ(adoptedExitStatus(waiting), 3);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(HalvernCtl, GivesUpWithNoAnswerOnceTheBusHasGone) {
    // With its whole time-out ahead: the bus going away ends the wait (QtDBus alone would wait for good).
    std::optional<testing::PrivateBus> bus(std::in_place);
    std::optional<SilentApp> app(std::in_place, bus->connect());
    ASSERT_TRUE(app->owned);

    testing::ChildProcess waiting(tool(), {"set-control", "false"});
    ASSERT_TRUE(testing::processEventsUntil([&] { return app->calls > 0; }));
    app.reset();
    bus.reset();
    EXPECT_EQ(waiting.wait(120), 3);
}

TEST(HalvernCtl, GivesUpWithNoAnswerWhenTheBusNeverTakesItsConnection) {
    // A bus socket whose queue of connections is full: connecting to it blocks (libdbus sets no limit of its own).
    testing::TemporaryRoot root;
    const auto path = root.path() / "full-bus";
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 0), 0);
    const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    testing::ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path.string());

    testing::ScopedEnvironment timeout("HALVERN_CTL_TIMEOUT", "2");
    testing::ChildProcess blocked(tool(), {"list-profiles"});
    EXPECT_EQ(blocked.wait(120), 3);
    ::close(waiting);
    ::close(listening);
}

// An answer that came within the time-out is written whole, though its writing outlasts the time-out: the
// tool's parent reads nothing of it until the time-out is past.
TEST(HalvernCtl, WritesAnAnswerThatCameInTimeWhole) {
    testing::PrivateBus bus;
    QStringList profiles;
    std::string expected;
    for (int index = 0; index < 4000; ++index) { // far more than a pipe holds
        const auto line = "00000000-0000-0000-0000-" + std::to_string(100000000000 + index) + " · Profile";
        profiles.append(QString::fromStdString(line));
        expected += line + "\n";
    }
    AnsweringApp app(bus.connect(), profiles);
    ASSERT_TRUE(app.owned);

    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    constexpr int timeoutSeconds = 5;
    testing::ScopedEnvironment timeout("HALVERN_CTL_TIMEOUT", std::to_string(timeoutSeconds));
    testing::ChildProcess listing(tool(), {"list-profiles"}, actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);

    // Once the pipe is full, the answer came, within the time-out, which fell due at most its length after.
    int held = 0;
    ASSERT_TRUE(testing::processEventsUntil([&] {
        return ::ioctl(output[0], FIONREAD, &held) == 0 && held >= 65536;
    })) << held
        << " bytes written";
    std::this_thread::sleep_for(std::chrono::seconds(timeoutSeconds + 1));
    std::string written;
    char buffer[65536];
    for (ssize_t count; (count = ::read(output[0], buffer, sizeof buffer)) > 0;) {
        written.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(output[0]);
    EXPECT_EQ(listing.wait(120), 0);
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected) << "the answer was cut";
}

TEST(HalvernCtl, RefusesATimeOutItCannotKeep) {
    const auto longest = (scripting::maximumWaitingCalls + 1) * scripting::answerSeconds;
    for (const auto& seconds : {std::string("0"), std::string("-1"), std::to_string(longest + 1), std::string("2s"),
                                std::string()}) {
        testing::ScopedEnvironment timeout("HALVERN_CTL_TIMEOUT", seconds);
        testing::ChildProcess run(tool(), {"list-profiles"});
        EXPECT_EQ(run.wait(120), 2) << seconds;
    }
}

} // namespace
} // namespace halvern
