#include "platform/netfilter/FileChangeWatch.h"

#include "platform/dispatch/Clock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace halvern::netfilter {

struct FileChangeWatchState {
    FileChangeWatchState(std::filesystem::path file, dispatch::Queue queue, double spacing,
                         std::function<void()> changed)
        : file(std::move(file)), queue(std::move(queue)), spacing(spacing), changed(std::move(changed)) {}

    const std::filesystem::path file;
    const dispatch::Queue queue;
    const double spacing;
    const std::function<void()> changed;
    const int inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const int stopFd = ::eventfd(0, EFD_CLOEXEC);
    int watch = -1; // the watcher thread's once it runs
    std::atomic<bool> scheduled{false};
    std::atomic<double> lastCall{-std::numeric_limits<double>::infinity()};
    std::thread thread;
};

namespace {

constexpr std::uint32_t folderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                       IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// One call on the queue, no sooner than `spacing` after the last: changes meanwhile are seen by it.
void notify(const std::shared_ptr<FileChangeWatchState>& state) {
    if (state->scheduled.exchange(true)) {
        return;
    }
    const double wait = std::max(0.0, state->lastCall.load() + state->spacing - dispatch::uptimeNow());
    state->queue.asyncAfter(wait, [state] {
        state->scheduled = false;
        state->lastCall = dispatch::uptimeNow();
        state->changed();
    });
}

// Watches the file's folder, or while it is missing the nearest folder above it, whose events then tell
// when the path grows back.
void rewatch(FileChangeWatchState& state) {
    const auto target = state.file.parent_path();
    for (int depth = 0; depth < 64; ++depth) {
        auto folder = target;
        int watch = -1;
        while ((watch = ::inotify_add_watch(state.inotifyFd, folder.c_str(), folderEvents)) < 0 &&
               folder.has_relative_path()) {
            folder = folder.parent_path();
        }
        if (watch < 0) {
            return;
        }
        if (state.watch >= 0 && state.watch != watch) {
            ::inotify_rm_watch(state.inotifyFd, state.watch);
        }
        state.watch = watch;
        if (folder == target) {
            return;
        }
        // A folder made below it before the watch began sent it no event: while one is there, go down.
        auto next = target;
        while (next.parent_path() != folder) {
            next = next.parent_path();
        }
        std::error_code error;
        if (!std::filesystem::is_directory(next, error)) {
            return;
        }
    }
}

void watchChanges(const std::shared_ptr<FileChangeWatchState>& state) {
    alignas(inotify_event) char events[4096];
    while (true) {
        const bool watching = state->inotifyFd >= 0 && state->watch >= 0;
        pollfd fds[2] = {{state->stopFd, POLLIN, 0}, {state->inotifyFd, POLLIN, 0}};
        const int ready = ::poll(fds, watching ? 2 : 1, watching ? -1 : static_cast<int>(state->spacing * 1000));
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if (fds[0].revents != 0) {
            return;
        }
        if (watching && (fds[1].revents & POLLIN) != 0) {
            if (::read(state->inotifyFd, events, sizeof events) < 0 && errno != EAGAIN && errno != EINTR) {
                return;
            }
            rewatch(*state);
        }
        if (ready == 0 || watching) {
            notify(state);
        }
    }
}

} // namespace

FileChangeWatch::FileChangeWatch(std::filesystem::path file, dispatch::Queue queue, double spacing,
                                 std::function<void()> changed)
    : state(std::make_shared<FileChangeWatchState>(std::move(file), std::move(queue), spacing, std::move(changed))) {
    // Watching before the first call: a change made while it reads is then not missed.
    if (state->inotifyFd >= 0) {
        rewatch(*state);
    }
    notify(state);
    state->thread = std::thread([watched = state] { watchChanges(watched); });
}

FileChangeWatch::~FileChangeWatch() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(state->stopFd, &one, sizeof one);
    state->thread.join();
    for (const int fd : {state->inotifyFd, state->stopFd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

} // namespace halvern::netfilter
