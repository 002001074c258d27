#pragma once

#include "extension/identity/TokenBytes.h"
#include "platform/dispatch/Queue.h"

#include <cstddef>
#include <memory>

namespace halvern {

// Runs the identity lookups of the filter side by side on a few lanes (serial queues), so that a slow
// lookup holds up only its own lane: while a lane is free, the lookup of one process never waits for that of
// another. Two lookups of the same audit token never run at once: the later one waits until the earlier one
// has ended. Lookups start in the order they were submitted, passing over those whose token is busy. Any
// thread may submit.
class IdentityLookupLanes {
public:
    static constexpr std::size_t laneCount = 4;

    IdentityLookupLanes();

    void submit(const TokenBytes& token, dispatch::Block lookup) const;
    // A lookup ahead of need: started at once on a free lane, while another lane stays free for the lookups
    // flows wait for and none of those waits; false (and not run) otherwise, or while its token is looked up.
    bool submitAhead(const TokenBytes& token, dispatch::Block lookup) const;

    // Returns once no lookup is waiting or running.
    void waitUntilIdle() const;

private:
    struct State;
    std::shared_ptr<State> state;
};

} // namespace halvern
