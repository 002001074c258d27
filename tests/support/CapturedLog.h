#pragma once

#include "platform/log/Logger.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::testing {

// Captures the log lines written while it lives, by any thread: a program logs from its queues while a
// test reads what was said. One capture at a time; the previous sink comes back when it goes.
class CapturedLog {
public:
    enum class Keep { everything, errors };

    explicit CapturedLog(Keep keep = Keep::everything) {
        std::lock_guard lock(state().mutex);
        state().lines.clear();
        state().errorsOnly = keep == Keep::errors;
        previous = setLogSink(&capture);
    }
    ~CapturedLog() { stop(); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // Lines written after this are not captured; the lines captured so far stay readable.
    void stop() {
        if (!stopped) {
            setLogSink(previous);
            stopped = true;
        }
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(state().mutex);
        return state().lines;
    }

    void clear() {
        std::lock_guard lock(state().mutex);
        state().lines.clear();
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> lines;
        bool errorsOnly = false;
    };
    static State& state() {
        static State shared;
        return shared;
    }
    static void capture(Logger::Level level, std::string_view line) {
        std::lock_guard lock(state().mutex);
        if (!state().errorsOnly || level == Logger::Level::error) {
            state().lines.emplace_back(line);
        }
    }

    LogSink previous = nullptr;
    bool stopped = false;
};

} // namespace halvern::testing
