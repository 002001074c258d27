// Attacks on the content-filter extension, run as nobody: a huge executable that would hold up the lookups of
// other processes, and the filter's control socket while the extension starts. Each must be refused, and the
// blocked application must stay blocked.
#include "platform/netfilter/ControlMessages.h"
#include "tests/end-to-end/attacker/RawCall.h"
#include "tests/end-to-end/support/FirewallUnderAttack.h"
#include "tests/support/Eventually.h"

#include <chrono>
#include <climits>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TEST_F(FirewallUnderAttack, AHugeExecutableDoesNotHoldUpTheLookupOfABlockedApp) {
    ASSERT_NO_FATAL_FAILURE(startFirewall());
    const auto huge = hugeCopy(sleepingProgram(), attackerFolder(root) / "huge", "com.example.huge");
    ASSERT_EQ(::chown(huge.c_str(), nobodyUser, nobodyGroup), 0);
    auto running = Attacker::program(huge, {"60"});
    const auto runsHuge = [&] {
        std::error_code error;
        return fs::read_symlink("/proc/" + std::to_string(running->pid()) + "/exe", error) == huge;
    };
    ASSERT_TRUE(eventually(runsHuge, 10)) << running->transcript();

    // Its lookup begins with its first flow; the blocked application's comes right after.
    EXPECT_NE(open(flowOf(running->pid())), "none");
    expectBlockedAppStaysBlocked();
}

TEST_F(FirewallUnderAttack, NoStrangerReachesTheControlSocketWhileTheExtensionStarts) {
    ASSERT_NO_FATAL_FAILURE(startHelper());
    ASSERT_NO_FATAL_FAILURE(publishBlockedRule());
    const std::string controlSocket = socketOf(netfilter::control::serviceName);
    const auto argument = attack::RawArgument::data(R"({"op":"state"})");
    const std::string frame = attack::callFrame("state", &argument, 1);

    // Connects as fast as it can until its input ends, and asks whatever it reaches for the filter's state.
    auto prober = Attacker::function([&](int input, int output) {
        ::fcntl(input, F_SETFL, ::fcntl(input, F_GETFL) | O_NONBLOCK);
        int connected = 0;
        int answered = 0;
        char byte = 0;
        while (::read(input, &byte, 1) != 0) {
            const int descriptor = attack::connectTo(controlSocket.c_str());
            if (descriptor >= 0) {
                ++connected;
                if (attack::sendAll(descriptor, frame.data(), frame.size()) &&
                    attack::awaitReply(descriptor, 500) >= 0) {
                    ++answered;
                }
                ::close(descriptor);
            }
        }
        say(output, "connected ", connected);
        say(output, "answered ", answered);
        return 0;
    });

    // A few starts, each until the socket is there with its final mode.
    const auto extensionProgram = builtProgram("extension/com.tovesmark.halvern.Proxy");
    for (int start = 0; start < 5; ++start) {
        BackgroundProgram starting(extensionProgram, {},
                                   root.path() / "logs" / ("starting-" + std::to_string(start) + ".log"));
        ASSERT_TRUE(waitForService(netfilter::control::serviceName)) << starting.log();
        EXPECT_TRUE(eventually(
            [&] {
                struct stat status {};
                return ::stat(controlSocket.c_str(), &status) == 0 && (status.st_mode & 0777) == 0600;
            },
            10));
        starting.stop();
    }
    prober->closeInput();
    const auto connected = prober->lineStartingWith("connected ");
    ASSERT_TRUE(connected) << prober->transcript();
    EXPECT_EQ(*connected, "connected 0") << prober->transcript();

    ASSERT_NO_FATAL_FAILURE(startExtension());
    ASSERT_NO_FATAL_FAILURE(awaitRulesInForce());
    expectBlockedAppStaysBlocked();
}

} // namespace
} // namespace halvern::testing
