#include "platform/netfilter/kernel/FlowPass.h"

#include "platform/netfilter/kernel/tests/TestFlows.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <unordered_map>

namespace halvern::netfilter::kernel {
namespace {

FlowKey flow(std::uint16_t localPort) {
    return testFlow(IPPROTO_TCP, localPort, 443);
}

using OpenFlows = std::unordered_map<FlowKey, bool, FlowKeyHash>;

OpenFlows open(std::initializer_list<std::uint16_t> ports) {
    OpenFlows flows;
    for (const std::uint16_t port : ports) {
        flows.emplace(flow(port), true);
    }
    return flows;
}

// A pass looks at each flow open at its start once, none that came since, and counts what it looked at and ended;
// once finished, the next pass starts from nothing.
TEST(FlowPass, APassLooksAtEachFlowOpenAtItsStartOnce) {
    FlowPass pass(0.5);
    std::unordered_map<FlowKey, int, FlowKeyHash> looked;
    OpenFlows flows = open({1, 2, 3});
    pass.begin(flows, 0, true);
    EXPECT_TRUE(pass.underway());
    flows.emplace(flow(4), true); // comes meanwhile
    while (const auto key = pass.next()) {
        ++looked[*key];
        if (key->tuple.localPort == 2) {
            pass.ended();
        }
    }
    EXPECT_EQ(looked.size(), 3u);
    EXPECT_FALSE(looked.contains(flow(4)));
    for (const auto& [key, times] : looked) {
        EXPECT_EQ(times, 1) << key.tuple.localPort;
    }
    const FlowPass::Figures figures = pass.finish();
    EXPECT_EQ(figures.flows, 3u);
    EXPECT_EQ(figures.ended, 1u);
    EXPECT_FALSE(pass.underway());

    pass.begin(open({}), 1, true);
    EXPECT_EQ(pass.next(), std::nullopt);
    EXPECT_EQ(pass.finish().flows, 0u);
}

// Without the kernel telling of new holders, one pass per interval looks at them; with it, none does.
TEST(FlowPass, OnePassPerIntervalLooksAtTheHoldersUnlessTheKernelTellsOfThem) {
    struct Case {
        std::string name;
        double start;
        bool holdersTold;
        bool checks;
    };
    const Case passes[] = {
        {"the first", 10, false, true},  {"too soon", 10.25, false, false}, {"an interval later", 10.5, false, true},
        {"told by the kernel", 20, true, false}, {"not told again", 20.1, false, true},
    };
    FlowPass pass(0.5);
    for (const Case& c : passes) {
        pass.begin(open({1}), c.start, c.holdersTold);
        EXPECT_EQ(pass.checksHolders(), c.checks) << c.name;
        pass.finish();
    }
}

} // namespace
} // namespace halvern::netfilter::kernel
