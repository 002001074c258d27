/*
 * Starts the system-extension host inside a temporary root and drives it through a ControlClient.
 * The filter must run only while the saved configuration is enabled and names this host's
 * identifier. Its control socket must be private, and a start with a handed-over socket that
 * cannot be made private must fail. The host is set up once per process, so the failing-start test
 * must run first and must leave descriptor 3 as it found it.
 */
#include "platform/launch/ServiceSocket.h"
#include "platform/netfilter/ControlClient.h"
#include "platform/netfilter/ExtensionHost.h"
#include "platform/netfilter/FilterConfiguration.h"
#include "platform/netfilter/tests/FilteringProvider.h"
#include "platform/paths/Paths.h"
#include "tests/support/TemporaryRoot.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace halvern::netfilter {
namespace {

constexpr const char* identifier = "com.tovesmark.halvern.Proxy";

class DroppingProvider : public FilteringProvider {
public:
    NewFlowVerdict handleNewFlow(const FlowRef&) override { return NewFlowVerdict::dropVerdict(); }
};

// Polls the state every 20 ms for up to 10 s, because the host applies configuration changes on
// its own schedule. A failed state call counts as not yet rather than as failure.
bool eventuallyRunning(control::ControlClient& client, bool running) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto state = client.state();
        if (state && state->running == running) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Only the provider identifier, the description and the enabled flag are set; every other field
// keeps its default.
FilterConfiguration configuration(const std::string& provider, bool enabled) {
    FilterConfiguration saved;
    saved.filterDataProviderBundleIdentifier = provider;
    saved.localizedDescription = "Halvern Traffic Control";
    saved.enabled = enabled;
    return saved;
}

// Runs before the test that starts the host, which is set up once per process.
TEST(ExtensionHostTests, AStartThatCannotHaveAPrivateControlSocketFails) {
    testing::TemporaryRoot root;
    // A control socket handed over by a socket unit that lets everyone in.
    auto socket = launch::listeningSocket(control::serviceName);
    ASSERT_TRUE(socket.isValid()) << socket.error;
    // Where systemd puts it, descriptor 3, keeping what was there.
    const int moved = ::fcntl(socket.descriptor, F_DUPFD_CLOEXEC, 100);
    ::close(socket.descriptor);
    // saved is negative when descriptor 3 was not open; the restore below then closes descriptor 3
    // instead of putting anything back.
    const int saved = ::fcntl(3, F_DUPFD_CLOEXEC, 100);
    ASSERT_GE(::dup2(moved, 3), 0);
    ::close(moved);
    {
        // LISTEN_PID matches this process, so the host treats descriptor 3 as the socket handed
        // over under serviceName. Each variable is restored when its guard leaves this scope.
        testing::ScopedEnvironment pid("LISTEN_PID", std::to_string(::getpid()));
        testing::ScopedEnvironment count("LISTEN_FDS", "1");
        testing::ScopedEnvironment names("LISTEN_FDNAMES", control::serviceName);
        EXPECT_FALSE(
            startSystemExtensionMode(identifier, [] { return std::make_shared<DroppingProvider>(); }));
    }
    // Puts back whatever held descriptor 3 before, so later tests and the process itself are
    // unaffected.
    if (saved >= 0) {
        ::dup2(saved, 3);
        ::close(saved);
    } else {
        ::close(3);
    }
}

TEST(ExtensionHostTests, RunsTheProviderWhileTheSavedConfigurationEnablesItForItsIdentifier) {
    testing::TemporaryRoot root;
    // No socket is handed over here, so the host creates its own control socket at the service
    // path.
    ASSERT_TRUE(startSystemExtensionMode(identifier, [] { return std::make_shared<DroppingProvider>(); }));

    struct stat info {};
    ASSERT_EQ(::stat(paths::serviceSocket(control::serviceName).c_str(), &info), 0);
    // Only the owner may read or write the socket.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    control::ControlClient client;
    // With no saved configuration the host answers but does not run the filter.
    ASSERT_TRUE(eventuallyRunning(client, false));
    control::NewFlowMessage flow;
    flow.flow = Uuid::random();
    auto verdict = client.newFlow(flow);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->verdict, NewFlowVerdict::Kind::allow) << "a stopped filter sees nothing";

    ASSERT_TRUE(saveFilterConfiguration(configuration(identifier, true)));
    ASSERT_TRUE(eventuallyRunning(client, true));
    flow.flow = Uuid::random();
    verdict = client.newFlow(flow);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->verdict, NewFlowVerdict::Kind::drop);

    // An enabled configuration naming another provider stops the filter just as disabling it does.
    ASSERT_TRUE(saveFilterConfiguration(configuration("com.example.other", true)));
    EXPECT_TRUE(eventuallyRunning(client, false));
    ASSERT_TRUE(saveFilterConfiguration(configuration(identifier, true)));
    EXPECT_TRUE(eventuallyRunning(client, true));
    ASSERT_TRUE(saveFilterConfiguration(configuration(identifier, false)));
    EXPECT_TRUE(eventuallyRunning(client, false));
    ASSERT_TRUE(saveFilterConfiguration(configuration(identifier, true)));
    EXPECT_TRUE(eventuallyRunning(client, true));
    // A file written in place is empty, then half there, for a moment: neither read turns the filter off.
    for (const char* text : {"", R"({"filterDataProviderBundleIdentifier":"com.tovesmark.halvern.Proxy","filt)"}) {
        std::ofstream(paths::filterConfigurationFile(), std::ios::trunc) << text;
        EXPECT_EQ(readFilterConfiguration().outcome, FilterConfigurationRead::Outcome::unreadable);
        std::this_thread::sleep_for(std::chrono::milliseconds(600)); // time for the host to look at it
        const auto state = client.state();
        ASSERT_TRUE(state);
        EXPECT_TRUE(state->running) << "after reading \"" << text << "\"";
    }
    ASSERT_TRUE(saveFilterConfiguration(configuration(identifier, true)));
    // A removed file reads as absent, unlike empty or partial content, and turns the filter off.
    std::filesystem::remove(paths::filterConfigurationFile());
    EXPECT_EQ(readFilterConfiguration().outcome, FilterConfigurationRead::Outcome::absent);
    EXPECT_TRUE(eventuallyRunning(client, false));

    // A configuration with every field decodes, enables this identifier, and encodes back to the
    // same text with the same key order, so saved files round-trip unchanged.
    const auto saved = json::decode<FilterConfiguration>(
        R"({"filterDataProviderBundleIdentifier":"com.tovesmark.halvern.Proxy","filterSockets":true,)"
        R"("filterPackets":false,"vendorConfiguration":{},"localizedDescription":"Halvern Traffic Control",)"
        R"("grade":"firewall","enabled":true})");
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->enablesProvider(identifier));
    EXPECT_EQ(
        *json::encode(*saved),
        R"({"filterDataProviderBundleIdentifier":"com.tovesmark.halvern.Proxy","filterSockets":true,)"
        R"("filterPackets":false,"vendorConfiguration":{},"localizedDescription":"Halvern Traffic Control",)"
        R"("grade":"firewall","enabled":true})");
}

} // namespace
} // namespace halvern::netfilter
