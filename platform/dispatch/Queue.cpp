#include "platform/dispatch/Queue.h"

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/ThreadPool.h"
#include "platform/dispatch/WakeSignal.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <variant>
#include <vector>

namespace halvern::dispatch {
namespace detail {
namespace {

// The serial queues the calling thread holds, innermost last (a block may sync onto another queue).
thread_local std::vector<const QueueCore*> heldQueues;

void runBlock(const Block& block) noexcept {
    block();
}
void runFunction(void (*function)(void*), void* context) noexcept {
    function(context);
}

[[noreturn]] void deadlock(const std::string& label) {
    std::fprintf(stderr, "dispatch: sync onto queue %s from a block it is running would deadlock\n",
                 label.c_str());
    std::abort();
}

} // namespace

enum class QueueKind { serial, concurrent, main };

class QueueCore : public std::enable_shared_from_this<QueueCore> {
public:
    QueueCore(std::string label, QueueKind kind)
        : label(std::move(label)), serial(kind != QueueKind::concurrent), main(kind == QueueKind::main) {
        if (main) {
            wakeup = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wakeup < 0) {
                std::perror("dispatch: cannot make the main queue's wake-up descriptor");
                std::abort();
            }
        }
    }

    void async(Block block) {
        if (!block) {
            return;
        }
        if (main) {
            enqueueOnMain(std::move(block));
            return;
        }
        if (!serial) {
            ThreadPool::shared().submit([block = std::move(block)] { runBlock(block); });
            return;
        }
        std::unique_lock lock(mutex);
        items.emplace_back(std::move(block));
        ++pendingBlocks;
        // A free queue with a sync caller in line is that caller's to take: it drains what follows.
        if (!held && items.size() == 1) {
            held = true;
            lock.unlock();
            scheduleDrain();
        }
    }

    void sync(void (*function)(void*), void* context) {
        if (!serial) {
            runFunction(function, context);
            return;
        }
        if (std::find(heldQueues.begin(), heldQueues.end(), this) != heldQueues.end()) {
            deadlock(label);
        }
        if (main) {
            syncOnMain(function, context);
            return;
        }
        std::unique_lock lock(mutex);
        if (!held && pendingBlocks == 0) {
            // Free, with no block submitted earlier still to run: taken at once, even ahead of sync
            // callers that wait (their calls are concurrent with this one, so no order is owed them).
            held = true;
            lock.unlock();
        } else {
            WakeSignal turn;
            items.emplace_back(&turn);
            lock.unlock();
            awaitTurn(turn);
        }
        heldQueues.push_back(this);
        runFunction(function, context);
        heldQueues.pop_back();
        release();
    }

    bool trySync(void (*function)(void*), void* context) {
        if (!serial) {
            runFunction(function, context);
            return true;
        }
        if (main || std::find(heldQueues.begin(), heldQueues.end(), this) != heldQueues.end()) {
            return false;
        }
        {
            std::lock_guard lock(mutex);
            if (held || pendingBlocks != 0) {
                return false;
            }
            held = true;
        }
        heldQueues.push_back(this);
        runFunction(function, context);
        heldQueues.pop_back();
        release();
        return true;
    }

    // Runs the main queue's blocks pending now on the calling thread; see drainMainQueue().
    std::size_t drainMain() {
        if (std::find(heldQueues.begin(), heldQueues.end(), this) != heldQueues.end()) {
            return 0; // a main-queue block running a nested event loop: the queue stays serial
        }
        std::uint64_t signals = 0;
        [[maybe_unused]] const auto cleared = ::read(wakeup, &signals, sizeof signals);
        std::unique_lock lock(mutex);
        if (held) {
            return 0; // another thread is draining it
        }
        held = true;
        driver.store(std::this_thread::get_id(), std::memory_order_relaxed);
        heldQueues.push_back(this);
        const std::size_t pending = items.size();
        std::size_t ran = 0;
        for (; ran < pending; ++ran) {
            Item item = std::move(items.front());
            items.pop_front();
            lock.unlock();
            runBlock(std::get<Block>(item));
            item = Item();
            lock.lock();
        }
        held = false;
        const bool more = !items.empty();
        lock.unlock();
        heldQueues.pop_back();
        if (more) {
            signalMain();
        }
        return ran;
    }

    const std::string label;
    const bool serial;
    const bool main;
    int wakeup = -1; // the main queue's eventfd, readable while it has blocks to run

private:
    using Item = std::variant<Block, WakeSignal*>;

    void enqueueOnMain(Item item) {
        std::unique_lock lock(mutex);
        items.push_back(std::move(item));
        // A drain in progress signals for what is left when it ends.
        const bool wake = items.size() == 1 && !held;
        lock.unlock();
        if (wake) {
            signalMain();
        }
    }

    void signalMain() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeup, &one, sizeof one);
    }

    // A sync call onto the main queue runs on the thread that drives it (the host's interface objects
    // may only be touched there), so the caller waits for its turn and for the result.
    void syncOnMain(void (*function)(void*), void* context) {
        if (driver.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            deadlock(label);
        }
        auto done = std::make_shared<WakeSignal>(); // the block may still hold it after the caller returns
        enqueueOnMain(Block([function, context, done] {
            runFunction(function, context);
            done->raise();
        }));
        done->await();
    }

    void scheduleDrain() {
        ThreadPool::shared().submit([self = shared_from_this()] { self->drain(); });
    }

    // Waits, queued as `turn`, until the queue is free with this caller first in line, and takes it. A
    // caller that arrives meanwhile may take it first (see sync); the one that does wakes this one again
    // when it is done. Letting a running thread take a free queue, rather than handing the queue to a
    // waiter that must first be woken, keeps a queue that several threads call from stalling on every
    // hand-over (a convoy).
    void awaitTurn(WakeSignal& turn) {
        for (;;) {
            turn.await();
            std::unique_lock lock(mutex);
            if (!held) {
                // Only the first waiter is woken, and nothing is put ahead of it.
                held = true;
                items.pop_front();
                return;
            }
            turn.lower(); // taken first by another caller, whose release wakes this one
        }
    }

    // Under the lock, with the queue held: frees it for the sync caller first in line, if one is, and
    // wakes that caller. The waiter leaves the line itself, so it is woken while the lock is held: it
    // cannot be gone before then.
    bool freeForWaiter() {
        if (items.empty()) {
            return false;
        }
        auto* turn = std::get_if<WakeSignal*>(&items.front());
        if (turn == nullptr) {
            return false;
        }
        held = false;
        (*turn)->raise();
        return true;
    }

    // Gives the queue up after a sync; the blocks that came meanwhile get a drain of their own.
    void release() {
        std::unique_lock lock(mutex);
        if (items.empty()) {
            held = false;
            return;
        }
        if (freeForWaiter()) {
            return;
        }
        lock.unlock();
        scheduleDrain();
    }

    // Runs the queue's items in order, on a pool thread, until none is left or a sync caller is next.
    void drain() {
        heldQueues.push_back(this);
        std::unique_lock lock(mutex);
        while (!items.empty()) {
            if (freeForWaiter()) {
                lock.unlock();
                heldQueues.pop_back();
                return;
            }
            Item item = std::move(items.front());
            items.pop_front();
            --pendingBlocks;
            lock.unlock();
            runBlock(std::get<Block>(item));
            item = Item(); // let go of what the block holds before the next one runs
            lock.lock();
        }
        held = false;
        lock.unlock();
        heldQueues.pop_back();
    }

    std::mutex mutex;
    std::deque<Item> items;              // behind mutex
    std::size_t pendingBlocks = 0;       // behind mutex: the blocks among items (not on the main queue)
    bool held = false;                   // behind mutex: a drain or a sync caller holds the queue
    std::atomic<std::thread::id> driver; // the main queue: the thread that last drained it
};

} // namespace detail

Queue::Queue(std::string label)
    : core(std::make_shared<detail::QueueCore>(std::move(label), detail::QueueKind::serial)) {}

Queue::Queue(std::shared_ptr<detail::QueueCore> core) : core(std::move(core)) {}

Queue Queue::global(Priority priority) {
    static const auto queues = [] {
        auto make = [](const char* label) {
            return std::make_shared<detail::QueueCore>(label, detail::QueueKind::concurrent);
        };
        return std::vector<std::shared_ptr<detail::QueueCore>>{
            make("global.background"), make("global.utility"), make("global.default"),
            make("global.user-initiated"), make("global.user-interactive")};
    }();
    return Queue(queues.at(static_cast<std::size_t>(priority)));
}

Queue Queue::main() {
    // Never destroyed: blocks may be submitted to it while the process exits.
    static const auto* queue = new std::shared_ptr<detail::QueueCore>(
        std::make_shared<detail::QueueCore>("main", detail::QueueKind::main));
    return Queue(*queue);
}

const std::string& Queue::label() const {
    return core->label;
}

void Queue::async(Block block) const {
    core->async(std::move(block));
}

void Queue::asyncAfter(double seconds, Block block) const {
    if (!block) {
        return;
    }
    if (!(seconds > 0)) {
        async(std::move(block));
        return;
    }
    detail::scheduleAt(
        {uptimeNow() + seconds, 0,
         [queue = *this, block = std::move(block)]() mutable -> std::optional<std::pair<Queue, Block>> {
             return std::pair{queue, std::move(block)};
         }});
}

void Queue::syncInvoke(void (*function)(void*), void* context) const {
    core->sync(function, context);
}

bool Queue::trySyncInvoke(void (*function)(void*), void* context) const {
    return core->trySync(function, context);
}

std::size_t drainMainQueue() {
    return Queue::main().core->drainMain();
}

int mainQueueDescriptor() {
    return Queue::main().core->wakeup;
}

void dispatchMain() {
    for (;;) {
        pollfd ready{mainQueueDescriptor(), POLLIN, 0};
        ::poll(&ready, 1, -1);
        drainMainQueue();
    }
}

} // namespace halvern::dispatch
