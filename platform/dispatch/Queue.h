#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace halvern::dispatch {

// A unit of work. A block that throws is a bug: the process terminates.
using Block = std::function<void()>;

// The global concurrent queues, by the priority of their work. All of them share one pool of threads; the
// priority only names the queue.
enum class Priority { background, utility, defaultPriority, userInitiated, userInteractive };

namespace detail {
class QueueCore;
}

// A dispatch queue. A serial queue runs one block at a time, in the order submitted; a global queue runs its
// blocks concurrently. Copies of a Queue name the same queue; a queue lives while a copy or a block of it
// does.
class Queue {
public:
    // A new serial queue. The label names it in diagnostics.
    explicit Queue(std::string label);

    // The process's global concurrent queue of the given priority.
    static Queue global(Priority priority = Priority::defaultPriority);

    // The main queue: a serial queue whose blocks run on the thread that drives it, the host's event
    // loop (through drainMainQueue()) or dispatchMain(). A sync onto it from another thread waits
    // for that thread to run the function; from the driving thread itself it would deadlock and stops
    // the process, as a sync onto any queue the caller holds does.
    static Queue main();

    const std::string& label() const;

    // Runs the block later on this queue; returns at once.
    void async(Block block) const;

    // Runs the block on this queue once `seconds` have passed on the queues' clock (see Clock.h).
    void asyncAfter(double seconds, Block block) const;

    // Runs the function on this queue and waits for it; returns what it returns. On an idle serial queue the
    // function runs at once on the calling thread while holding the queue, with no thread hop; on a busy one
    // it waits its turn behind the blocks submitted earlier, then runs on the calling thread. A sync onto a
    // serial queue that the calling thread already holds would deadlock: the process stops with a message.
    template <typename Function>
    auto sync(Function&& function) const -> std::invoke_result_t<Function&> {
        using Result = std::invoke_result_t<Function&>;
        if constexpr (std::is_void_v<Result>) {
            syncInvoke([](void* context) { (*static_cast<std::remove_reference_t<Function>*>(context))(); },
                       const_cast<void*>(static_cast<const void*>(std::addressof(function))));
        } else {
            struct Call {
                std::remove_reference_t<Function>* function;
                std::optional<Result> result;
            } call{std::addressof(function), std::nullopt};
            syncInvoke(
                [](void* context) {
                    auto* c = static_cast<Call*>(context);
                    c->result.emplace((*c->function)());
                },
                &call);
            return std::move(*call.result);
        }
    }

    // Runs the function on the calling thread, holding this serial queue, only when the queue is free now
    // with nothing submitted to it waiting; returns whether it ran. Never waits: for work that may as well
    // be done by whoever next holds the queue. Not for the main queue (never runs there).
    template <typename Function>
    bool trySync(Function&& function) const {
        return trySyncInvoke([](void* context) { (*static_cast<std::remove_reference_t<Function>*>(context))(); },
                             const_cast<void*>(static_cast<const void*>(std::addressof(function))));
    }

    friend bool operator==(const Queue& a, const Queue& b) { return a.core == b.core; }

private:
    explicit Queue(std::shared_ptr<detail::QueueCore> core);
    void syncInvoke(void (*function)(void*), void* context) const;
    bool trySyncInvoke(void (*function)(void*), void* context) const;

    std::shared_ptr<detail::QueueCore> core;

    friend class TimerSource;
    friend class detail::QueueCore;
    friend std::size_t drainMainQueue();
    friend int mainQueueDescriptor();
};

// Runs, on the calling thread, the main-queue blocks pending when it is called and returns how many
// ran. Blocks they submit wait for the next call, so that the host's loop gets its turn in between.
// Called from a main-queue block (a nested event loop) or while another thread drains, it runs none.
std::size_t drainMainQueue();

// A descriptor that is readable while the main queue has blocks to run, for a host event loop to
// watch (poll, QSocketNotifier); drainMainQueue() clears it. It stays open for the process's life.
int mainQueueDescriptor();

// Drives the main queue on the calling (main) thread for good; all other work runs on queues.
[[noreturn]] void dispatchMain();

} // namespace halvern::dispatch
