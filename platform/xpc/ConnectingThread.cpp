#include "platform/xpc/ConnectingThread.h"

#include "platform/codesign/PeerValidation.h"
#include "platform/xpc/SenderStamp.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace halvern::xpc {
namespace {

// Far longer than connecting a non-blocking Unix socket takes; no caller waits longer for the connecting thread.
constexpr std::chrono::seconds longestWait{5};

int connectHere(const sockaddr_un& address) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) {
        return -1;
    }
    // Before connecting, so that whatever the service writes carries its writer.
    detail::askForSenderStamps(descriptor);
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

// A new listening stream socket (close-on-exec) bound to `address`, its file for its owner alone.
int listenHere(const sockaddr_un& address) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return -1;
    }
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(address.sun_path, 0600) != 0 || ::listen(descriptor, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

// One socket asked of the connecting thread.
struct Request {
    bool listening = false; // a listening socket bound to the address, else a connection to it
    sockaddr_un address{};
    int descriptor = -1;
    int error = 0;
    bool done = false;      // answered
    bool abandoned = false; // its asker stopped waiting: what is connected for it is closed
};

// The thread that keeps the program's group, and makes the sockets of every other thread. It runs as long as
// the process.
class ConnectingThread {
public:
    // On the connecting thread.
    [[noreturn]] void run() {
        std::unique_lock lock(mutex);
        thread = static_cast<pid_t>(::syscall(SYS_gettid));
        asked.notify_all();
        for (;;) {
            asked.wait(lock, [&] { return !requests.empty(); });
            const auto request = requests.front();
            requests.pop_front();
            if (request->abandoned) {
                continue;
            }
            lock.unlock();
            const int descriptor =
                request->listening ? listenHere(request->address) : connectHere(request->address);
            const int error = errno;
            lock.lock();
            if (request->abandoned) {
                if (descriptor >= 0) {
                    ::close(descriptor);
                }
                continue;
            }
            request->descriptor = descriptor;
            request->error = error;
            request->done = true;
            answered.notify_all();
        }
    }

    // The connecting thread's id, once it runs.
    pid_t awaitThread() {
        std::unique_lock lock(mutex);
        asked.wait(lock, [&] { return thread != 0; });
        return thread;
    }

    // On any other thread.
    int make(const sockaddr_un& address, bool listening) {
        auto request = std::make_shared<Request>();
        request->listening = listening;
        request->address = address;
        std::unique_lock lock(mutex);
        requests.push_back(request);
        asked.notify_one();
        if (!answered.wait_for(lock, longestWait, [&] { return request->done; })) {
            request->abandoned = true;
            errno = ETIMEDOUT;
            return -1;
        }
        errno = request->error;
        return request->descriptor;
    }

private:
    std::mutex mutex;
    std::condition_variable asked;
    std::condition_variable answered;
    std::deque<std::shared_ptr<Request>> requests; // behind mutex
    pid_t thread = 0;                              // behind mutex
};

// The connecting thread's start. Nothing of it is on the heap but the ConnectingThread, which stays reachable from
// connectingThread: the thread's own stack may not be scanned by a leak checker, which cannot attach to a thread
// of other credentials than its own.
void* runConnectingThread(void* keeper) {
    static_cast<ConnectingThread*>(keeper)->run();
}

// Set once, while the process has no other thread; never freed, as the thread runs to the process's end.
std::atomic<ConnectingThread*> connectingThread{nullptr};

// Whether each thread of this process is without the group `kept` (its groups all `real`), but the thread `keeper`,
// which holds it as its effective group.
bool onlyTheKeeperHolds(pid_t keeper, gid_t real, gid_t kept) {
    const int self = ::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto threads = self >= 0 ? codesign::threadCredentials(self) : std::nullopt;
    if (self >= 0) {
        ::close(self);
    }
    if (!threads) {
        return false;
    }
    bool keeperSeen = false;
    for (const auto& [thread, credentials] : *threads) {
        const auto& groups = credentials.groups; // real, effective, saved, file system
        if (thread == keeper) {
            keeperSeen = groups[1] == kept;
        } else if (groups[0] != real || groups[1] != real || groups[2] != real || groups[3] != real) {
            return false;
        }
    }
    return keeperSeen;
}

} // namespace

bool keepProgramGroupForConnections() {
    gid_t real = 0;
    gid_t effective = 0;
    gid_t saved = 0;
    if (::getresgid(&real, &effective, &saved) != 0) {
        return false;
    }
    if (effective == real && saved == real) {
        return true; // nothing to keep, nothing to give up
    }
    // Started while this thread still holds the group: the new thread gets it.
    auto* keeper = new ConnectingThread;
    pthread_t thread{};
    if (::pthread_create(&thread, nullptr, &runConnectingThread, keeper) != 0) {
        delete keeper;
        return false;
    }
    ::pthread_detach(thread);
    const pid_t keeperId = keeper->awaitThread();
    connectingThread.store(keeper);
    // Through the system call itself: the C library's setresgid changes every thread of the process.
    if (::syscall(SYS_setresgid, real, real, real) != 0) {
        return false;
    }
    return onlyTheKeeperHolds(keeperId, real, effective);
}

int listenStream(const sockaddr_un& address) {
    if (auto* keeper = connectingThread.load()) {
        return keeper->make(address, true);
    }
    return listenHere(address);
}

namespace detail {

int connectStream(const sockaddr_un& address) {
    if (auto* keeper = connectingThread.load()) {
        return keeper->make(address, false);
    }
    return connectHere(address);
}

} // namespace detail
} // namespace halvern::xpc
