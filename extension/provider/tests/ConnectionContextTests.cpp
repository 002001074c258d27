/*
 * Checks how connection contexts are built from filter flows. The network scope is read from an
 * address, with the host name as fallback. Host names are normalized and left out when the policy
 * does not record domains. Process and owner IDs are read from audit tokens, and the network
 * identifier is attached from the policy only while it is valid. `token` builds synthetic audit
 * tokens for these checks.
 */
#include "extension/provider/ConnectionContext.h"

#include <cstring>
#include <gtest/gtest.h>

namespace halvern {
namespace {

using Scope = TrafficNetworkScope;

// Writes the pid at byte 20 and the generation at byte 28, in native byte order. A size under 32
// leaves every byte zero, and that serves as an unusable token.
std::vector<std::uint8_t> token(std::uint32_t pid, std::uint32_t generation, std::size_t size = 32) {
    std::vector<std::uint8_t> bytes(size, 0);
    if (size >= 32) {
        std::memcpy(bytes.data() + 20, &pid, 4);
        std::memcpy(bytes.data() + 28, &generation, 4);
    }
    return bytes;
}

TEST(ConnectionContextTests, ScopeOfAnAddressWithTheHostNameAsFallback) {
    struct Case {
        std::optional<std::string> address;
        std::optional<std::string> hostname;
        Scope scope;
    };
    const std::vector<Case> cases = {
        {"192.168.1.10", {}, Scope::local},
        {"172.32.0.1", {}, Scope::internet},
        {"172.31.255.255", {}, Scope::local},
        {"169.254.3.4", {}, Scope::local},
        {"169.253.0.1", {}, Scope::internet},
        {"10.1.2.3", {}, Scope::local},
        {"127.0.0.1", {}, Scope::local},
        {"224.0.0.251", {}, Scope::local},
        {"224.0.1.1", {}, Scope::unknown},
        {"239.255.255.250", {}, Scope::local},
        {"240.0.0.1", {}, Scope::unknown},
        {"0.0.0.0", {}, Scope::unknown},
        {"255.255.255.255", {}, Scope::local},
        {"93.184.216.34", {}, Scope::internet},
        {"fe80::1%en0", {}, Scope::local},
        {"::ffff:10.0.0.1", {}, Scope::local},
        {"::ffff:8.8.8.8", {}, Scope::internet},
        {"::", {}, Scope::unknown},
        {"::1", {}, Scope::local},
        {"fd00::1", {}, Scope::local},
        {"ff02::fb", {}, Scope::local},
        {"ff05::2", {}, Scope::internet},
        {"fec0::1", {}, Scope::internet},
        {"2001:db8::1", {}, Scope::internet},
        {{}, "Printer.LOCAL.", Scope::local},
        {{}, "printer.example", Scope::unknown},
        {{}, {}, Scope::unknown},
        {"printer.local", {}, Scope::unknown},
        {"not an address", "nas.local", Scope::local},
        {"1.2.3", {}, Scope::unknown}, // not dotted-decimal IPv4, nor IPv6, and no name
    };
    for (const auto& c : cases) {
        EXPECT_EQ(networkScope(c.hostname, c.address), c.scope)
            << c.address.value_or("-") << " / " << c.hostname.value_or("-");
    }
}

// The host name is lowercased and its trailing dot dropped. The process IDs come from the process
// token and the owner IDs from the application token.
TEST(ConnectionContextTests, ContextOfASocketFlow) {
    netfilter::SocketFlow flow;
    flow.remoteHostname = "Example.COM.";
    flow.remoteEndpoint = netfilter::HostEndpoint{"93.184.216.34", "443"};
    flow.sourceProcessAuditToken = token(200, 7);
    flow.sourceAppAuditToken = token(100, 3);
    const auto policy = TrafficHistoryPolicy::defaultPolicy();
    const auto context = connectionContext(flow, policy, 1000);
    EXPECT_EQ(context.hostname, "example.com");
    EXPECT_EQ(context.scope, Scope::internet);
    EXPECT_EQ(context.processID, 200u);
    EXPECT_EQ(context.processGeneration, 7u);
    EXPECT_EQ(context.ownerProcessID, 100u);
    EXPECT_EQ(context.ownerProcessGeneration, 3u);
    EXPECT_FALSE(context.networkID);

    auto quiet = policy;
    quiet.recordsDomains = false;
    flow.remoteEndpoint.reset();
    flow.remoteHostname = "nas.local";
    const auto unnamed = connectionContext(flow, quiet, 1000);
    EXPECT_FALSE(unnamed.hostname);
    EXPECT_EQ(unnamed.scope, Scope::local) << "the scope still reads the name";

    // A 31-byte token cannot be read; once both tokens are short, neither process nor owner fields
    // are set.
    flow.sourceAppAuditToken = token(100, 3, 31);
    const auto fallback = connectionContext(flow, policy, 1000);
    EXPECT_EQ(fallback.ownerProcessID, 200u)
        << "an unusable application token falls back to the process token";
    flow.sourceProcessAuditToken = token(200, 7, 31);
    const auto none = connectionContext(flow, policy, 1000);
    EXPECT_FALSE(none.processID);
    EXPECT_FALSE(none.ownerProcessGeneration);
}

// A plain flow has no host, so its scope is unknown. With only an application token, that token
// fills both the process and the owner.
TEST(ConnectionContextTests, PlainFlowsHaveNoHostButTheirProcesses) {
    netfilter::Flow flow;
    flow.sourceAppAuditToken = token(100, 3);
    const auto context = connectionContext(flow, TrafficHistoryPolicy::defaultPolicy(), 1000);
    EXPECT_FALSE(context.hostname);
    EXPECT_EQ(context.scope, Scope::unknown);
    EXPECT_EQ(context.processID, 100u);
    EXPECT_EQ(context.ownerProcessID, 100u);
}

// Attachment needs a retention of 7 days and a validity that has not passed and lies at most
// somewhere between 65 and 100 seconds ahead. A 14-day policy never attaches the network.
TEST(ConnectionContextTests, TheNetworkIsAttachedOnlyWithinItsValidity) {
    const double now = 1'700'000'000;
    struct Case {
        double validUntil;
        std::int64_t retention;
        bool attached;
    };
    const std::vector<Case> cases = {
        {now + 100, 7, false}, {now + 30, 7, true},   {now + 65, 7, true},
        {now - 1, 7, false},   {now + 30, 14, false}, // a policy that is not valid
    };
    netfilter::Flow flow;
    for (const auto& c : cases) {
        TrafficHistoryPolicy policy;
        policy.retentionDays = c.retention;
        policy.networkID = "6F1D5B0C-3C0A-4B7E-9A43-2D7C1F5E8A90";
        policy.networkValidUntil = c.validUntil;
        EXPECT_EQ(connectionContext(flow, policy, now).networkID.has_value(), c.attached)
            << c.validUntil - now;
    }
}

} // namespace
} // namespace halvern
