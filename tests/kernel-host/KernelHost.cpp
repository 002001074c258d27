/*
 * Starts the extension as a kernel host and waits until it says it filters, and polls until one
 * refused and one allowed connect show that the rules are in force. startKernelHost launches
 * through launchKernelExtension, saves a filter configuration naming the same identifier, and then
 * waits on the log. `host` is set before the asserts, so a failing wait can still print its log.
 */
#include "tests/kernel-host/KernelHost.h"

#include "platform/netfilter/FilterConfiguration.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace halvern::testing {
namespace {

// This is both the built program's name under extension/ and the configuration's data provider,
// which keeps the two matched.
constexpr const char* extensionIdentifier = "com.tovesmark.halvern.Proxy";

} // namespace

std::unique_ptr<BackgroundProgram> launchKernelExtension(const std::filesystem::path& log, bool senderPrograms,
                                                         const std::filesystem::path& program) {
    std::vector<std::string> arguments{"--kernel", "--filter-loopback"};
    if (!senderPrograms) {
        arguments.push_back("--without-bpf");
    }
    // An empty `program` runs the regular build; any other path runs with the same arguments.
    return std::make_unique<BackgroundProgram>(
        program.empty() ? builtProgram(std::string("extension/") + extensionIdentifier) : program, arguments,
        log);
}

void startKernelHost(const std::filesystem::path& log, std::unique_ptr<BackgroundProgram>& host,
                     bool senderPrograms, const std::filesystem::path& program) {
    host = launchKernelExtension(log, senderPrograms, program);
    netfilter::FilterConfiguration configuration;
    configuration.filterDataProviderBundleIdentifier = extensionIdentifier;
    configuration.localizedDescription = "Halvern Traffic Control";
    configuration.enabled = true;
    ASSERT_TRUE(netfilter::saveFilterConfiguration(configuration));
    const std::string filtering = "Kernel host is filtering";
    // The phrase must be found in what is returned, so a wait that ran out fails here.
    ASSERT_NE(readFileOnceItHolds(log, filtering, hostPatience).find(filtering), std::string::npos)
        << host->log();
}

::testing::AssertionResult rulesInForce(const std::function<std::string()>& refusedOne,
                                        const std::function<std::string()>& letOne, double patience,
                                        const std::string& refusedName) {
    std::string seen;
    const bool inForce = eventually(
        [&] {
            const auto refused = refusedOne();
            const auto let = letOne();
            // This is rebuilt on each try, so a failure reports the last outcomes, such as
            // "blocked: connected, allowed: refused".
            seen = refusedName + ": " + refused + ", allowed: " + let;
            // For the first program, any answer but "connected" counts as refused.
            return refused != "connected" && let == "connected";
        },
        patience);
    if (inForce) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << seen;
}

} // namespace halvern::testing
