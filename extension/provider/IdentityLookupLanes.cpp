/*
 * One shared state behind a mutex holds the waiting lookups, a busy flag per lane and the set of
 * tokens in flight. Submitting appends a lookup and calls startWaiting, which dispatches waiting
 * lookups onto free lanes. Each dispatched block runs its lookup and then calls finished, which
 * frees the lane and the token, starts more lookups, and wakes waitUntilIdle once nothing waits or
 * runs.
 */
#include "extension/provider/IdentityLookupLanes.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace halvern {

struct IdentityLookupLanes::State : std::enable_shared_from_this<State> {
    struct Lookup {
        TokenBytes token;
        dispatch::Block block;
    };

    std::vector<dispatch::Queue> lanes;

    std::mutex mutex;
    std::condition_variable idle;
    std::vector<bool> busy;                                 // behind mutex, one flag per lane
    std::deque<Lookup> waiting;                             // behind mutex, in submission order
    std::unordered_set<TokenBytes, TokenBytesHash> running; // behind mutex: the tokens being looked up

    // Starts waiting lookups on free lanes, each of a token that is not being looked up. Called with the
    // mutex held.
    void startWaiting() {
        // Each free lane takes the oldest lookup whose token is not running. When no lookup
        // qualifies, the loop stops, since every later lane would find the same.
        for (std::size_t lane = 0; lane < lanes.size() && !waiting.empty(); ++lane) {
            if (busy[lane]) {
                continue;
            }
            const auto next = std::find_if(waiting.begin(), waiting.end(), [&](const Lookup& lookup) {
                return !running.contains(lookup.token);
            });
            if (next == waiting.end()) {
                return;
            }
            Lookup lookup = std::move(*next);
            waiting.erase(next);
            busy[lane] = true;
            running.insert(lookup.token);
            // The block keeps the state alive through its shared pointer, so finished can still
            // run after the lanes' owner is gone. The lookup itself runs on the lane without the
            // mutex.
            lanes[lane].async([self = shared_from_this(), lane, lookup = std::move(lookup)] {
                lookup.block();
                self->finished(lane, lookup.token);
            });
        }
    }

    void finished(std::size_t lane, const TokenBytes& token) {
        const std::lock_guard lock(mutex);
        busy[lane] = false;
        running.erase(token);
        // Finishing may unblock a lookup of the same token, so waiting lookups are started before
        // idleness is checked.
        startWaiting();
        if (waiting.empty() && running.empty()) {
            idle.notify_all();
        }
    }
};

IdentityLookupLanes::IdentityLookupLanes() : state(std::make_shared<State>()) {
    for (std::size_t lane = 0; lane < laneCount; ++lane) {
        state->lanes.emplace_back("com.tovesmark.halvern.filter-identity-resolution." + std::to_string(lane));
    }
    state->busy.assign(laneCount, false);
}

void IdentityLookupLanes::submit(const TokenBytes& token, dispatch::Block lookup) const {
    const std::lock_guard lock(state->mutex);
    state->waiting.push_back(State::Lookup{token, std::move(lookup)});
    state->startWaiting();
}

bool IdentityLookupLanes::submitAhead(const TokenBytes& token, dispatch::Block lookup) const {
    const std::lock_guard lock(state->mutex);
    const auto busy = static_cast<std::size_t>(std::count(state->busy.begin(), state->busy.end(), true));
    // Refused when any lookup waits, when its token is running, or when taking a lane would leave
    // none free. With 4 lanes and 3 busy, 3 + 1 >= 4 refuses it.
    if (!state->waiting.empty() || busy + 1 >= laneCount || state->running.contains(token)) {
        return false;
    }
    state->waiting.push_back(State::Lookup{token, std::move(lookup)});
    state->startWaiting();
    return true;
}

void IdentityLookupLanes::waitUntilIdle() const {
    std::unique_lock lock(state->mutex);
    state->idle.wait(lock, [this] { return state->waiting.empty() && state->running.empty(); });
}

} // namespace halvern
