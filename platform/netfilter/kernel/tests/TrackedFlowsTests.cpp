#include "platform/netfilter/kernel/TrackedFlows.h"

#include "platform/netfilter/kernel/tests/TestFlows.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

namespace halvern::netfilter::kernel {
namespace {

FlowKey flow(std::uint16_t localPort) {
    return testFlow(IPPROTO_UDP, localPort, 53, true);
}

std::shared_ptr<SocketFlow> judgedFlow() {
    auto judged = std::make_shared<SocketFlow>();
    judged->identifier = Uuid::random();
    return judged;
}

TrackedFlow tracked(std::shared_ptr<const SocketFlow> own, std::vector<std::shared_ptr<const SocketFlow>> holders) {
    TrackedFlow flow;
    flow.flow = std::move(own);
    for (auto& holder : holders) {
        flow.holders.judgedBy(std::move(holder), false);
    }
    return flow;
}

// Each identifier a flow was judged by (its own, and its socket's other programs', those judged later too) names
// it exactly while it is open; a flow of a key already open is not filed, nor are its identifiers.
TEST(TrackedFlows, AnIdentifierNamesItsFlowExactlyWhileTheFlowIsOpen) {
    TrackedFlows flows;
    const auto own = judgedFlow();
    const auto reader = judgedFlow();
    const auto other = judgedFlow();
    const auto it = flows.add(flow(1), tracked(own, {reader}));
    ASSERT_NE(it, flows.end());
    flows.add(flow(2), tracked(other, {}));
    EXPECT_EQ(flows.named(own->identifier), it);
    EXPECT_EQ(flows.named(reader->identifier), it);

    const auto again = judgedFlow();
    EXPECT_EQ(flows.add(flow(1), tracked(again, {})), flows.end());
    EXPECT_EQ(flows.named(again->identifier), flows.end()) << "the flow not filed";
    EXPECT_EQ(flows.named(own->identifier)->second.flow, own) << "the open one stays";

    const auto later = judgedFlow();
    it->second.holders.judgedBy(later, true);
    flows.fileHolders(it);
    EXPECT_EQ(flows.named(later->identifier), it);

    flows.erase(it);
    for (const auto& identifier : {own->identifier, reader->identifier, later->identifier}) {
        EXPECT_EQ(flows.named(identifier), flows.end());
    }
    EXPECT_EQ(flows.named(other->identifier)->first, flow(2));
    EXPECT_EQ(flows.size(), 1u);
}

} // namespace
} // namespace halvern::netfilter::kernel
