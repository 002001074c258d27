#pragma once

#include "platform/dispatch/Queue.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace halvern::netfilter {

struct FileChangeWatchState;

// Tells when a file may have changed, so that its reader looks at it then rather than on a timer: once at
// the start, and whenever the file is written, replaced or removed or a folder on its path is made or
// removed (inotify on the file's folder, or while that is missing on the nearest folder above it). Calls
// come on `queue`, at most one per `spacing` seconds however fast the file changes; a change during a call
// brings one more. Where the kernel cannot watch, it falls back to a call every `spacing` seconds.
class FileChangeWatch {
public:
    FileChangeWatch(std::filesystem::path file, dispatch::Queue queue, double spacing, std::function<void()> changed);
    // Stops the watching; a call already on the queue may still come.
    ~FileChangeWatch();
    FileChangeWatch(const FileChangeWatch&) = delete;
    FileChangeWatch& operator=(const FileChangeWatch&) = delete;

private:
    std::shared_ptr<FileChangeWatchState> state;
};

} // namespace halvern::netfilter
