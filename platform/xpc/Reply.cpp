#include "platform/xpc/Reply.h"

#include "platform/xpc/Link.h"

#include <atomic>

namespace halvern::xpc {

// A delivered call counts as in progress on its link until its reply is sent or its last reply block goes.
struct Reply::State {
    ~State() {
        if (!sent.load()) {
            if (const auto current = link.lock()) {
                current->callAnswered();
            }
        }
    }

    std::weak_ptr<detail::Link> link;
    std::uint64_t sequence = 0;
    std::atomic<bool> sent{false};
};

namespace detail {

Reply makeReply(std::weak_ptr<Link> link, std::uint64_t sequence) {
    auto state = std::make_shared<Reply::State>();
    if (const auto current = link.lock()) {
        current->callDelivered();
    }
    state->link = std::move(link);
    state->sequence = sequence;
    return Reply(std::move(state));
}

} // namespace detail

void Reply::send(Value value) const {
    if (state->sent.exchange(true)) {
        return;
    }
    const auto link = state->link.lock();
    if (!link) {
        return;
    }
    link->callAnswered();
    // A reply that cannot be framed (too large, text not UTF-8) is not sent: the caller's time-out answers.
    if (auto frame = encodeFrame(ReplyMessage{state->sequence, std::move(value)})) {
        link->send(std::move(*frame));
    }
}

bool Reply::wasSent() const {
    return state->sent.load();
}

} // namespace halvern::xpc
