#include "platform/netfilter/kernel/RefusalMemory.h"

#include "platform/netfilter/kernel/tests/TestFlows.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <string>

namespace halvern::netfilter::kernel {
namespace {

FlowKey flow(std::uint16_t localPort) {
    return testFlow(IPPROTO_UDP, localPort, 53);
}

constexpr double standing = 5.0;

// A refusal stands for its time, and for its socket only (any, when its socket was not known); once a look finds
// it no longer standing, it is gone, even for the socket it named.
TEST(RefusalMemory, ARefusalStandsForItsTimeAndItsSocketAndIsForgottenOnceItDoesNot) {
    struct Case {
        std::string name;
        std::uint64_t refused;            // the socket remembered, 0: not known
        std::optional<std::uint64_t> now; // the socket the flow's packet comes from now, as far as can be told
        double after;                     // seconds since the refusal
        bool refuses;
    };
    const Case cases[] = {
        {"its socket, in time", 7, 7, 1, true},
        {"its socket, at its end", 7, 7, standing, false},
        {"another socket, in time", 7, 8, 1, false},
        {"a socket that cannot be told", 7, std::nullopt, 1, true},
        {"no socket known, any socket", 0, 8, 1, true},
        {"no socket known, at its end", 0, 8, standing, false},
    };
    for (const Case& c : cases) {
        RefusalMemory memory(16, standing);
        memory.remember(flow(1), c.refused, 100);
        int asked = 0;
        const auto socketNow = [&] {
            ++asked;
            return c.now;
        };
        EXPECT_EQ(memory.refuses(flow(1), 100 + c.after, socketNow), c.refuses) << c.name;
        EXPECT_EQ(asked, c.refused == 0 ? 0 : 1) << c.name << ": the socket is looked up only when it is named";
        EXPECT_EQ(memory.size(), c.refuses ? 1u : 0u) << c.name;
        EXPECT_EQ(memory.refusesSocket(flow(1), c.refused, 100 + 1), c.refuses) << c.name;
        EXPECT_FALSE(memory.refuses(flow(2), 100, socketNow)) << c.name << ": another flow";
    }
}

// A full memory takes no other flow until what has expired is gone; a flow it holds is refused anew.
TEST(RefusalMemory, AFullMemoryRenewsWhatItHoldsAndTakesMoreOnlyOnceTheExpiredAreGone) {
    RefusalMemory memory(2, standing);
    memory.remember(flow(1), 1, 0);
    memory.remember(flow(2), 2, 3);
    memory.remember(flow(3), 3, 3);
    EXPECT_EQ(memory.size(), 2u);
    EXPECT_FALSE(memory.refusesSocket(flow(3), 3, 3)) << "a flow beyond its capacity";

    memory.remember(flow(1), 1, 4); // refused again: it stands from now
    EXPECT_TRUE(memory.refusesSocket(flow(1), 1, 8));

    memory.expire(8.5); // the second's time has come, not the first's
    EXPECT_EQ(memory.size(), 1u);
    EXPECT_TRUE(memory.refusesSocket(flow(1), 1, 8.5));
    memory.remember(flow(3), 3, 8.5);
    EXPECT_TRUE(memory.refusesSocket(flow(3), 3, 9));

    memory.expire(100);
    EXPECT_TRUE(memory.empty());
}

} // namespace
} // namespace halvern::netfilter::kernel
