#include "platform/dispatch/Clock.h"

#include "platform/dispatch/Scheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <linux/futex.h>
#include <mutex>
#include <pthread.h>
#include <queue>
#include <semaphore>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace halvern::dispatch {
namespace {

double systemUptime() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double systemWall() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Entry {
    detail::TimedWork work;
    std::uint64_t order = 0;
};

// Earliest deadline first; equal deadlines in the order scheduled.
struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
        if (a.work.deadline != b.work.deadline) {
            return a.work.deadline > b.work.deadline;
        }
        return a.order > b.order;
    }
};

using Agenda = std::priority_queue<Entry, std::vector<Entry>, Later>;

// Runs timed work on real time, on one thread of its own. The thread's timer slack is set to the leeway of
// the work it sleeps for, so the kernel may fold the wake-up into others, as leeway allows.
class RealTimeScheduler {
public:
    static RealTimeScheduler& shared() {
        // Never destroyed: its thread may be asleep on it while the process exits.
        static auto* scheduler = new RealTimeScheduler();
        return *scheduler;
    }

    void add(detail::TimedWork work) {
        std::unique_lock lock(mutex);
        const bool earliest = agenda.empty() || work.deadline < agenda.top().work.deadline;
        agenda.push(Entry{std::move(work), nextOrder++});
        if (!started) {
            // Where no thread can start now (the user's thread limit reached), the work waits in the agenda and
            // the next addition tries again.
            pthread_t thread;
            started = ::pthread_create(
                          &thread, nullptr,
                          [](void* self) -> void* {
                              static_cast<RealTimeScheduler*>(self)->run();
                              return nullptr;
                          },
                          this) == 0;
            if (started) {
                ::pthread_detach(thread);
            }
        }
        lock.unlock();
        if (earliest) {
            // Either the sleeping thread is woken, or it finds the count changed as it goes to sleep.
            changes.fetch_add(1);
            if (sleeping.load()) {
                ::syscall(SYS_futex, changesWord(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
            }
        }
    }

private:
    void run() {
        pthread_setname_np(pthread_self(), "halvern-timers");
        std::unique_lock lock(mutex);
        for (;;) {
            const bool idle = agenda.empty();
            const double deadline = idle ? 0 : agenda.top().work.deadline;
            if (!idle && deadline <= systemUptime()) {
                auto entry = agenda.top();
                agenda.pop();
                lock.unlock();
                if (auto work = entry.work.due()) {
                    const bool ranHere = entry.work.quick && work->first.trySync(work->second);
                    if (!ranHere) {
                        work->first.async(std::move(work->second));
                    }
                }
                entry = Entry();
                lock.lock();
                continue;
            }
            if (!idle) {
                setSlack(agenda.top().work.leeway);
            }
            // Sleeps until the deadline, or until work due earlier is added (which changes the count).
            const auto seen = changes.load();
            sleeping.store(true);
            lock.unlock();
            timespec until{};
            if (!idle) {
                until.tv_sec = static_cast<time_t>(deadline);
                until.tv_nsec = static_cast<long>((deadline - static_cast<double>(until.tv_sec)) * 1e9);
            }
            ::syscall(SYS_futex, changesWord(), FUTEX_WAIT_BITSET_PRIVATE, seen, idle ? nullptr : &until,
                      nullptr, FUTEX_BITSET_MATCH_ANY);
            sleeping.store(false);
            lock.lock();
        }
    }

    void setSlack(double leeway) {
        const double nanoseconds = std::clamp(leeway * 1e9, 1.0, 1e9);
        const auto slack = static_cast<unsigned long>(nanoseconds);
        if (slack != currentSlack) {
            ::prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0);
            currentSlack = slack;
        }
    }

    std::mutex mutex;
    Agenda agenda;                  // behind mutex
    std::uint64_t nextOrder = 0;    // behind mutex
    bool started = false;           // behind mutex
    unsigned long currentSlack = 0; // the scheduler thread's own
    // Counts the additions of work due before all other (a futex word the scheduler's thread sleeps on).
    std::atomic<std::uint32_t> changes{0};
    std::atomic<bool> sleeping{false}; // the scheduler's thread is, or is about to be, asleep

    std::uint32_t* changesWord() { return reinterpret_cast<std::uint32_t*>(&changes); }
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
};

// The state of the installed test clock.
struct ManualTime {
    double uptime = 0;
    double wall = 0;
    Agenda agenda;
    std::uint64_t nextOrder = 0;
};

std::mutex manualMutex;
ManualTime* manual = nullptr; // behind manualMutex
std::atomic<bool> manualInstalled{false};

} // namespace

namespace detail {

void scheduleAt(TimedWork work) {
    {
        std::lock_guard lock(manualMutex);
        if (manual != nullptr) {
            manual->agenda.push(Entry{std::move(work), manual->nextOrder++});
            return;
        }
    }
    RealTimeScheduler::shared().add(std::move(work));
}

} // namespace detail

double uptimeNow() {
    if (manualInstalled.load(std::memory_order_acquire)) {
        std::lock_guard lock(manualMutex);
        if (manual != nullptr) {
            return manual->uptime;
        }
    }
    return systemUptime();
}

double wallNow() {
    if (manualInstalled.load(std::memory_order_acquire)) {
        std::lock_guard lock(manualMutex);
        if (manual != nullptr) {
            return manual->wall;
        }
    }
    return systemWall();
}

TestClock::TestClock(double uptimeStart, double wallStart) {
    std::lock_guard lock(manualMutex);
    if (manual != nullptr) {
        std::fprintf(stderr, "dispatch: only one TestClock at a time\n");
        std::abort();
    }
    manual = new ManualTime{uptimeStart, wallStart, {}, 0};
    manualInstalled.store(true, std::memory_order_release);
}

TestClock::~TestClock() {
    ManualTime* removed = nullptr;
    {
        std::lock_guard lock(manualMutex);
        removed = manual;
        manual = nullptr;
        manualInstalled.store(false, std::memory_order_release);
    }
    // Work still waiting is dropped with it, outside the lock: its blocks may own things that schedule.
    delete removed;
}

double TestClock::uptime() const {
    std::lock_guard lock(manualMutex);
    return manual->uptime;
}

double TestClock::wall() const {
    std::lock_guard lock(manualMutex);
    return manual->wall;
}

std::uint64_t TestClock::advance(double seconds) {
    std::unique_lock lock(manualMutex);
    const double target = manual->uptime + std::max(seconds, 0.0);
    std::uint64_t ran = 0;
    while (!manual->agenda.empty() && manual->agenda.top().work.deadline <= target) {
        auto entry = manual->agenda.top();
        manual->agenda.pop();
        if (entry.work.deadline > manual->uptime) {
            manual->wall += entry.work.deadline - manual->uptime;
            manual->uptime = entry.work.deadline;
        }
        lock.unlock();
        if (auto work = entry.work.due()) {
            std::binary_semaphore finished{0};
            work->first.async([&finished, block = std::move(work->second)] {
                block();
                finished.release();
            });
            finished.acquire();
            ++ran;
        }
        entry = Entry();
        lock.lock();
    }
    manual->wall += target - manual->uptime;
    manual->uptime = target;
    return ran;
}

void TestClock::moveWall(double seconds) {
    std::lock_guard lock(manualMutex);
    manual->wall += seconds;
}

} // namespace halvern::dispatch
