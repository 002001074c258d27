#pragma once

#include "platform/netfilter/kernel/FlowTuple.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace halvern::netfilter::kernel {

// A pass over the open flows, done a slice at a time: it looks at the flows open at its start, each once (those
// that come meanwhile wait for the next pass), and counts what it did. Where the kernel does not tell of a socket's
// new holders, a pass looks at the holders of the sockets of open inbound flows too, one pass per interval at most.
// Used by one thread.
class FlowPass {
public:
    struct Figures {
        std::size_t flows = 0; // looked at
        std::size_t ended = 0;
    };

    // `holderCheckInterval`: seconds between two passes that look at the holders.
    explicit FlowPass(double holderCheckInterval) : holderCheckInterval(holderCheckInterval) {}

    // Begins a pass over `open` (the keys of the flows open now). `holdersTold`: the kernel tells of new holders
    // as they come, and no pass looks at them.
    template <typename Open> void begin(const Open& open, double now, bool holdersTold);
    bool underway() const { return isUnderway; }
    // Whether this pass looks at the holders of open inbound flows' sockets.
    bool checksHolders() const { return checkingHolders; }
    // The next flow to look at, nothing once the pass has looked at every one.
    std::optional<FlowKey> next();
    bool hasNext() const { return !queue.empty(); }
    // The pass ended a flow it looked at.
    void ended() { ++figures.ended; }
    // The pass is complete: what it did.
    Figures finish();
    // The pass is given up, its figures unreported.
    void abandon();

private:
    const double holderCheckInterval;
    bool isUnderway = false;
    std::vector<FlowKey> queue; // the flows still to look at
    Figures figures;
    bool checkingHolders = false;
    double lastHolderCheck = -1e300; // when the last pass that looked at the holders began
};

template <typename Open> void FlowPass::begin(const Open& open, double now, bool holdersTold) {
    queue.reserve(open.size());
    for (const auto& [key, flow] : open) {
        queue.push_back(key);
    }
    figures = Figures{open.size(), 0};
    isUnderway = true;
    checkingHolders = !holdersTold && now - lastHolderCheck >= holderCheckInterval;
    if (checkingHolders) {
        lastHolderCheck = now;
    }
}

} // namespace halvern::netfilter::kernel
