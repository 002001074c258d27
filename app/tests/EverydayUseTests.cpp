// Nothing a person does with Halvern costs it the helper's trust: the app, put together exactly as its
// program puts it together and run in a process of its own beside the real helper, is used through every
// window and action (the live monitor's Check and Speed Test against a local server, Add Application with its
// file dialog, every settings page, the inspector, the panel, both languages), and is then still served: the
// helper's own look at a peer passes it, the helper logged no refusal, and a block it makes after all that is
// applied. Once on this machine's kernel, and once as on a kernel that cannot refuse a process generated code
// (PR_SET_MDWE refused, as Debian 12's 6.1 refuses it), where nothing but the app's own launch environment
// keeps its libraries from compiling code.
#include "app/platform/test-support/QtTestSupport.h"
#include "app/platform/url-session/testing/LocalHttpServer.h"
#include "foundation/ProductIdentifiers.h"
#include "platform/codesign/PeerValidation.h"
#include "platform/defaults/Defaults.h"
#include "tests/end-to-end/support/TrafficBridge.h"
#include "tests/support/Spawn.h"
#include "tests/support/TemporaryRoot.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace halvern::testing {
namespace {

std::string readFile(const std::filesystem::path& file) {
    std::ifstream stream(file);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// The steps after which the app held executable memory that no file backs ("step NAME: N", N > 0).
std::string stepsThatGeneratedCode(const std::string& output) {
    std::istringstream lines(output);
    std::string line;
    std::string found;
    while (std::getline(lines, line)) {
        if (line.starts_with("step ") && !line.ends_with(": 0")) {
            found += line + "\n";
        }
    }
    return found;
}

// The speed-test service's requests and the connection check's endpoints, answered at once.
LocalHttpServer::Response answer(const LocalHttpServer::Request& request) {
    if (request.path == QStringLiteral("/__down")) {
        return {200, std::min<qint64>(request.query.queryItemValue(QStringLiteral("bytes")).toLongLong(),
                                      4'000'000)};
    }
    if (request.path == QStringLiteral("/__up")) {
        return {200, 0};
    }
    return {204, 0};
}

// Whether this kernel refuses a process generated code when asked as the app asks (Linux 6.7 and later),
// tried in a child of the test's.
bool kernelRefusesGeneratedCode() {
    constexpr int setMdwe = 65;                 // PR_SET_MDWE
    constexpr unsigned long refuseExecGain = 1; // PR_MDWE_REFUSE_EXEC_GAIN
    constexpr unsigned long noInherit = 2;      // PR_MDWE_NO_INHERIT
    auto probe =
        ChildProcess::forked([] { return ::prctl(setMdwe, refuseExecGain | noInherit, 0, 0, 0) == 0; });
    return probe.wait(60) == 0;
}

// `withoutMdwe`: the app runs under tests/support/refuse-mdwe.
void useTheAppAndSeeItServed(bool withoutMdwe) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the helper's look at the code of a non-dumpable peer of its own user needs root";
    }
    TemporaryRoot root;
    TrafficBridgeHarness helper(root);
    helper.start();
    LocalHttpServer server(answer);

    // Traffic control on, as after set-up; the live monitor's services are the local server (one endpoint
    // over TLS, which the server does not speak: the app sets TLS up all the same).
    const auto standard = defaults::Defaults::standard();
    standard->set(true, "halvern.networkControlSetupStarted");
    standard->set(true, "halvern.networkControlSetupPromptDismissed");
    standard->set(true, "halvern.filterEnabled");
    auto tls = server.url(QStringLiteral("/hotspot-detect.html"));
    tls.setScheme(QStringLiteral("https"));
    standard->set(defaults::Value(defaults::Array{
                      defaults::Value(server.url(QStringLiteral("/generate_204")).toString().toStdString()),
                      defaults::Value(tls.toString().toStdString())}),
                  "halvern.liveMonitor.referenceURLs");
    standard->set(server.url(QStringLiteral("/")).toString().toStdString(),
                  "halvern.liveMonitor.speedTestBaseURL");

    const auto runtime = root.path() / "user-runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ScopedEnvironment runtimeFolder{"XDG_RUNTIME_DIR", runtime.string()};
    ScopedEnvironment sessionBus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    ScopedEnvironment leaks{"ASAN_OPTIONS", std::string("detect_leaks=0")};
    ScopedEnvironment platform{"QT_QPA_PLATFORM", std::string("offscreen")};

    const auto output = root.path() / "driver.out";
    const auto log = root.path() / "driver.log";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ChildProcess app = withoutMdwe ? ChildProcess(HALVERN_REFUSE_MDWE, {HALVERN_EVERYDAY_USE_DRIVER}, files)
                                   : ChildProcess(HALVERN_EVERYDAY_USE_DRIVER, {}, files);
    posix_spawn_file_actions_destroy(&files);

    const bool driven = processEventsUntil(
        [&] { return readFile(output).find("driven\n") != std::string::npos || app.wait(0).has_value(); },
        900);
    ASSERT_TRUE(driven) << readFile(output) << readFile(log);
    ASSERT_FALSE(app.wait(0).has_value()) << "the app ended:\n" << readFile(output) << readFile(log);

    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, app.pid(), 0));
    const auto examination = codesign::examinePeerProcess(app.pid(), pidfd);
    ::close(pidfd);
    EXPECT_EQ(examination.outcome, codesign::PeerCheck::satisfies)
        << "the helper no longer serves the app; code was generated after:\n"
        << stepsThatGeneratedCode(readFile(output));
    EXPECT_EQ(examination.code.identifier, identifiers::application);
    // The app has the kernel refuse it generated code wherever the kernel can.
    const bool refusable = !withoutMdwe && kernelRefusesGeneratedCode();
    EXPECT_NE(readFile(output).find(std::string("generated code refused by the kernel: ") +
                                    (refusable ? "yes" : "no") + "\n"),
              std::string::npos)
        << readFile(output);
    EXPECT_EQ(stepsThatGeneratedCode(readFile(output)), "");
    EXPECT_NE(readFile(output).find("block applied\n"), std::string::npos) << readFile(output);
    // Add Application's file dialog was used, in each language (each once cancelled, once choosing a
    // program).
    std::size_t dialogs = 0;
    for (auto at = readFile(output).find("file dialog shown"); at != std::string::npos;
         at = readFile(output).find("file dialog shown", at + 1)) {
        ++dialogs;
    }
    EXPECT_EQ(dialogs, 4u) << readFile(output);
    EXPECT_EQ(helper.log().find("Refused process"), std::string::npos) << helper.log();
    for (const auto* request : {"/generate_204", "/__down", "/__up"}) {
        EXPECT_TRUE(std::any_of(server.requests().begin(), server.requests().end(),
                                [&](const auto& made) { return made.path == QLatin1String(request); }))
            << request << " was never asked for";
    }

    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.wait(120), 0) << readFile(log);
}

TEST(EverydayUse, LeavesTheAppServedByTheHelper) {
    useTheAppAndSeeItServed(false);
}

// A suite of its own, so that the two run side by side.
TEST(EverydayUseWithoutMdwe, LeavesTheAppServedByTheHelper) {
    useTheAppAndSeeItServed(true);
}

} // namespace
} // namespace halvern::testing
