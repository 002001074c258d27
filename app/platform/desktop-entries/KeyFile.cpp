/*
 * Walks key-file text line by line and passes each key and value, with the header of the group it
 * falls under, to the callback. The views point into text, so they last only as long as the
 * caller's buffer.
 */
#include "app/platform/desktop-entries/KeyFile.h"

namespace halvern::app {
namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    // Carriage returns are stripped only at the end, which removes the \r of CRLF line endings.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace

void readKeyFile(std::string_view text,
                 const std::function<bool(std::string_view group, std::string_view key, std::string_view value)>& line) {
    std::string_view group;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto current = trimmed(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (current.empty() || current.front() == '#' || current.front() == ';') {
            continue;
        }
        if (current.front() == '[') {
            // The group is kept as the whole header line, brackets included, e.g. "[Desktop
            // Entry]"; lines before any header get an empty group.
            group = current;
            continue;
        }
        // Only the first '=' splits, so "Exec=env A=1" gives key Exec and value "env A=1".
        const auto equals = current.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        if (!line(group, trimmed(current.substr(0, equals)), trimmed(current.substr(equals + 1)))) {
            return;
        }
    }
}

} // namespace halvern::app
