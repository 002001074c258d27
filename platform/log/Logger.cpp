/*
 * Formats and writes the program's log lines. `Logger::write` builds each line as "time level
 * subsystem[category] message", with the time in UTC to the millisecond and the message escaped.
 * The line then goes to a sink set by `setLogSink`, if one is set; otherwise it goes to standard
 * error, and also to syslog when HALVERN_LOG_SYSLOG is "1". The sink is held atomically so that it
 * can be swapped while other threads log.
 */
#include "platform/log/Logger.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace halvern {
namespace {

// Null means no sink is set, so `write` uses standard error and, optionally, syslog.
std::atomic<LogSink> currentSink{nullptr};

const char* levelName(Logger::Level level) {
    switch (level) {
    case Logger::Level::defaultLevel:
        return "default";
    case Logger::Level::debug:
        return "debug";
    case Logger::Level::error:
        return "error";
    }
    // Reached only for a value outside the enum's three cases.
    return "default";
}

bool environmentIs(const char* name, const char* expected) {
    const char* value = std::getenv(name);
    return value != nullptr && std::strcmp(value, expected) == 0;
}

std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::system_clock::to_time_t(now);
    // Milliseconds past the whole second, for example 1234 ms since the epoch gives 234. "{:03}"
    // pads this, so 5 becomes "005".
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return fmt::format("{}.{:03}Z", text, millis);
}

// The message with its control characters written out (line breaks as \n, others as \xNN, the C1 controls of
// UTF-8 as \u{NN}) and its backslashes doubled, so that whatever text of others it quotes (a program's path,
// a name) stays on its one line and cannot pass for the log's own lines or for a terminal's commands.
std::string escaped(std::string_view message) {
    std::string text;
    text.reserve(message.size());
    for (std::size_t at = 0; at < message.size(); ++at) {
        const auto byte = static_cast<unsigned char>(message[at]);
        // The backslash is doubled first, so that an escape written here can never be confused
        // with a literal backslash followed by "n".
        if (byte == '\\') {
            text += "\\\\";
        } else if (byte == '\n') {
            text += "\\n";
        } else if (byte == '\r') {
            text += "\\r";
        } else if (byte == '\t') {
            text += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            text += fmt::format("\\x{:02x}", byte);
        } else if (byte == 0xc2 && at + 1 < message.size() &&
                   static_cast<unsigned char>(message[at + 1]) >= 0x80 &&
                   static_cast<unsigned char>(message[at + 1]) <= 0x9f) {
            text += fmt::format("\\u{{{:02x}}}", static_cast<unsigned char>(message[++at]));
        } else {
            text.push_back(static_cast<char>(byte));
        }
    }
    return text;
}

void writeToStandardError(std::string_view line) {
    std::string withNewline(line);
    withNewline.push_back('\n');
    const char* data = withNewline.data();
    std::size_t left = withNewline.size();
    // Loops because `write` may take only part of the line, and gives up silently on an error or a
    // zero-length write.
    while (left > 0) {
        const auto written = ::write(STDERR_FILENO, data, left);
        if (written <= 0) {
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

} // namespace

Logger::Logger(std::string subsystem, std::string category)
    : subsystemName(std::move(subsystem)), categoryName(std::move(category)) {}

bool Logger::debugEnabled() { return environmentIs("HALVERN_LOG_LEVEL", "debug"); }

void Logger::write(Level level, std::string_view message) const {
    const auto line = fmt::format("{} {} {}[{}] {}", timestamp(), levelName(level), subsystemName,
                                  categoryName, escaped(message));
    // A set sink receives the whole line, and then neither standard error nor syslog is used.
    if (const auto sink = currentSink.load()) {
        sink(level, line);
        return;
    }
    writeToStandardError(line);
    if (environmentIs("HALVERN_LOG_SYSLOG", "1")) {
        writeToSystemLog(level, line);
    }
}

LogSink setLogSink(LogSink sink) { return currentSink.exchange(sink); }

void writeToSystemLog(Logger::Level level, std::string_view line) {
    const int priority =
        level == Logger::Level::error ? LOG_ERR : level == Logger::Level::debug ? LOG_DEBUG : LOG_NOTICE;
    ::syslog(priority, "%.*s", static_cast<int>(line.size()), line.data());
}

} // namespace halvern
