#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace halvern {

// A stand-in for the unified system log: lines go to standard error with time, level, subsystem
// and category, and to syslog as well when HALVERN_LOG_SYSLOG=1. Debug lines are written only
// when HALVERN_LOG_LEVEL=debug. A message's control characters are written out as escapes (a line
// break as \n) and its backslashes doubled: every line is one line of the program's own, whatever
// names of others it quotes. Safe to use from any thread; each line is written in one call.
class Logger {
public:
    enum class Level { defaultLevel, debug, error };

    Logger(std::string subsystem, std::string category);

    template <typename... Arguments>
    void log(fmt::format_string<Arguments...> format, Arguments&&... arguments) const {
        write(Level::defaultLevel, fmt::format(format, std::forward<Arguments>(arguments)...));
    }

    template <typename... Arguments>
    void debug(fmt::format_string<Arguments...> format, Arguments&&... arguments) const {
        if (debugEnabled()) {
            write(Level::debug, fmt::format(format, std::forward<Arguments>(arguments)...));
        }
    }

    template <typename... Arguments>
    void error(fmt::format_string<Arguments...> format, Arguments&&... arguments) const {
        write(Level::error, fmt::format(format, std::forward<Arguments>(arguments)...));
    }

    void write(Level level, std::string_view message) const;

    static bool debugEnabled();

    const std::string& subsystem() const { return subsystemName; }
    const std::string& category() const { return categoryName; }

private:
    std::string subsystemName;
    std::string categoryName;
};

// Where log lines go; tests may capture them.
using LogSink = void (*)(Logger::Level, std::string_view line);
// Replaces the sink (nullptr restores standard error and syslog); returns the previous one.
LogSink setLogSink(LogSink sink);

// A sink that writes to syslog alone: for a command whose terminal is for the sentences it says to its user.
void writeToSystemLog(Logger::Level level, std::string_view line);

} // namespace halvern
