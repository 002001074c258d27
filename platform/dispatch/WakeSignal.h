#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace halvern::dispatch::detail {

// A flag one thread waits on and another raises: a sync caller's turn on a busy serial queue, the end of a
// sync onto the main queue, an idle pool thread's next job. Raising it makes a system call only when the
// waiter has parked.
class WakeSignal {
public:
    void raise() {
        if (state.exchange(raised, std::memory_order_release) == parked) {
            ::syscall(SYS_futex, futexWord(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
    }
    // Makes the signal ready to be waited on again; only while no one can raise it.
    void lower() { state.store(waiting, std::memory_order_relaxed); }

    // Waits until raised. The raiser's work is usually short: the flag is watched a moment without parking
    // the thread, so that a queue contended by several threads is not handed from one sleeping thread to the
    // next. (The standard library's waiting yields the processor many times over, a system call each, and
    // its wake-ups are shared with unrelated waiters, which costs a contended queue far more than it saves.)
    void await() {
        for (int attempt = 0; attempt < 4096; ++attempt) {
            if (state.load(std::memory_order_acquire) == raised) {
                return;
            }
            pauseProcessor();
        }
        while (!parkUntilRaised(nullptr)) {
        }
    }

    // Waits until raised or `timeout` has passed, parked at once (for a wait expected to be long); returns
    // whether it was raised.
    bool awaitFor(std::chrono::nanoseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds::zero()) {
                return state.load(std::memory_order_acquire) == raised;
            }
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
            const timespec relative{static_cast<time_t>(seconds.count()),
                                    static_cast<long>((left - seconds).count())};
            if (parkUntilRaised(&relative)) {
                return true;
            }
        }
    }

private:
    static constexpr int waiting = 0;
    static constexpr int parked = 1;
    static constexpr int raised = 2;
    static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

    // Parks the thread once (until woken, the timeout, or a spurious wake-up); returns whether it was raised.
    bool parkUntilRaised(const timespec* timeout) {
        int seen = state.load(std::memory_order_acquire);
        if (seen == raised) {
            return true;
        }
        if (seen == waiting && !state.compare_exchange_strong(seen, parked, std::memory_order_acquire)) {
            return seen == raised;
        }
        ::syscall(SYS_futex, futexWord(), FUTEX_WAIT_PRIVATE, parked, timeout, nullptr, 0);
        return state.load(std::memory_order_acquire) == raised;
    }

    int* futexWord() { return reinterpret_cast<int*>(&state); }

    static void pauseProcessor() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    std::atomic<int> state{waiting};
};

} // namespace halvern::dispatch::detail
