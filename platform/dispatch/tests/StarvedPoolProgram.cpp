// Runs queue work while no thread can be started, as when a runaway program has taken every process its user
// may have, and checks that every block runs once threads can start again:
//   halvern_dispatch_starved_pool
// It makes thread starts fail by lowering its own process limit (RLIMIT_NPROC) to nothing, so it must run as
// a user the limit holds for: not root. Prints a line for each step and ends with "every block ran" (exit 0),
// or with a line saying what went wrong (exit 1; 2 when thread starts could not be made to fail).
#include "platform/dispatch/Queue.h"
#include "tests/support/Eventually.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

using namespace halvern;

namespace {

rlimit original{};

void allowThreads(bool allowed) {
    rlimit limit = original;
    if (!allowed) {
        limit.rlim_cur = 0;
    }
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) {
        std::perror("setrlimit");
        std::_Exit(2);
    }
}

// Ends at once: blocks may still be held on their queues.
[[noreturn]] void fail(const std::string& what, int status = 1) {
    allowThreads(true);
    std::printf("%s\n", what.c_str());
    std::fflush(stdout);
    std::_Exit(status);
}

void step(const char* what) {
    std::printf("%s\n", what);
    std::fflush(stdout);
}

// Holds a queue's block until opened; shared with the block, which may outlive a failed run.
struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
};

std::shared_ptr<Gate> hold(const dispatch::Queue& queue) {
    auto gate = std::make_shared<Gate>();
    queue.async([gate] {
        gate->entered = true;
        gate->entered.notify_all();
        gate->open.wait(false);
    });
    if (!testing::eventually([&] { return gate->entered.load(); })) {
        fail("the holding block never ran");
    }
    return gate;
}

void release(Gate& gate) {
    gate.open = true;
    gate.open.notify_all();
}

bool threadStartFails() {
    pthread_t thread{};
    const int error = ::pthread_create(
        &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
    if (error == 0) {
        ::pthread_join(thread, nullptr);
    }
    return error == EAGAIN;
}

} // namespace

int main() {
    if (::getrlimit(RLIMIT_NPROC, &original) != 0) {
        fail("cannot read the process limit", 2);
    }
    const dispatch::Queue holder("starved.holder");
    const dispatch::Queue starved("starved.serial");
    const dispatch::Queue other("starved.other");
    std::atomic<int> ran{0};
    const auto count = [&ran] { ++ran; };
    const auto ranAll = [&ran](int expected) {
        return testing::eventually([&] { return ran.load() == expected; });
    };

    // The pool's one thread is busy with a block that waits.
    auto gate = hold(holder);
    allowThreads(false);
    if (!threadStartFails()) {
        fail("threads still start: run this as a user the process limit holds for", 2);
    }
    step("starts fail");
    starved.async(count);
    starved.async(count);
    other.async(count);
    if (ran.load() != 0) {
        fail("a block ran with no thread to run it");
    }

    // The busy thread comes free and runs what waited, threads still not starting.
    release(*gate);
    if (!ranAll(3)) {
        fail("blocks left waiting when a thread came free: " + std::to_string(ran.load()) + " of 3 ran");
    }
    step("a thread that came free ran them");

    // Busy again: blocks wait until a thread can be started.
    gate = hold(holder);
    starved.async(count);
    starved.async(count);
    if (ran.load() != 3) {
        fail("a block ran with no thread to run it");
    }
    allowThreads(true);
    if (!ranAll(5)) {
        fail("blocks left waiting once threads could start: " + std::to_string(ran.load() - 3) + " of 2 ran");
    }
    step("a thread started later ran them");
    release(*gate);

    // No queue stalls.
    starved.async(count);
    other.async(count);
    holder.async(count);
    if (!ranAll(8)) {
        fail("a queue stalled: " + std::to_string(ran.load() - 5) + " of 3 later blocks ran");
    }
    step("every block ran");
    return 0;
}
