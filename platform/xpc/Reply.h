#pragma once

#include "platform/xpc/Value.h"

#include <cstdint>
#include <memory>

namespace halvern::xpc {

class Reply;

namespace detail {
class Link;
Reply makeReply(std::weak_ptr<Link> link, std::uint64_t sequence);
} // namespace detail

// The reply block of one delivered call. It may be sent from any thread, once: later sends do nothing. A
// reply whose connection has gone is dropped. A call whose reply is never sent gets none (the caller's
// time-out answers it). Copies share the once-only state.
class Reply {
public:
    void send(Value value) const;
    void operator()(Value value) const { send(std::move(value)); }

    // Whether a reply was sent through this or a copy of it.
    bool wasSent() const;

private:
    struct State;
    explicit Reply(std::shared_ptr<State> state) : state(std::move(state)) {}
    std::shared_ptr<State> state;

    friend Reply detail::makeReply(std::weak_ptr<detail::Link> link, std::uint64_t sequence);
};

} // namespace halvern::xpc
