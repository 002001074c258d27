/*
 * Builds, stores and compares the identity of one process instance. forProcess reads a process's
 * /proc folder (status, stat, loginuid and its pid version) and packs what it finds through
 * fromFields into the eight-field layout. fromBytes and bytes copy that layout to and from raw
 * memory unchanged. isLive and currentPidVersion reopen the pid's folder and compare the pid
 * version it reports now with the recorded one, so a token is live only while that instance runs.
 * The parsers in the anonymous namespace read views of the file text and give nothing on a
 * malformed field, never a partial value.
 */
#include "platform/codesign/AuditToken.h"

#include "platform/codesign/detail/Process.h"

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

namespace halvern::codesign {
namespace {

// from_chars fails on empty text, a leading sign or a value beyond 32 bits, and any of these gives
// nothing. It stops at the first non-digit without failing, so "12abc" or "12\n" yields 12.
std::optional<std::uint32_t> number(std::string_view text) {
    std::uint32_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc()) {
        return std::nullopt;
    }
    return value;
}

// The real and effective id of a "Uid:" or "Gid:" line of /proc/<pid>/status.
std::optional<std::pair<std::uint32_t, std::uint32_t>> ids(std::string_view status, std::string_view label) {
    auto start = status.find(label);
    // A match counts only at the start of the text or right after a newline, so a label that
    // appears inside another line is skipped. The search resumes one character past the rejected
    // match.
    while (start != std::string_view::npos && start != 0 && status[start - 1] != '\n') {
        start = status.find(label, start + 1);
    }
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    auto line = status.substr(start + label.size());
    // Keeps only the text after the label, up to the line's newline or the end of the text.
    line = line.substr(0, line.find('\n'));
    std::uint32_t values[2] = {};
    // Takes the first two numbers separated by spaces or tabs. For "Uid:\t1000\t1001\t1000\t1000"
    // that is 1000 (real) then 1001 (effective), and the rest is ignored. A line with fewer than
    // two numbers gives nothing.
    for (auto& value : values) {
        const auto begin = line.find_first_not_of(" \t");
        if (begin == std::string_view::npos) {
            return std::nullopt;
        }
        line.remove_prefix(begin);
        const auto end = line.find_first_of(" \t");
        const auto parsed = number(line.substr(0, end));
        if (!parsed) {
            return std::nullopt;
        }
        value = *parsed;
        // With no separator after the number, the whole remainder is consumed, so a second search
        // finds nothing and fails.
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    return std::pair{values[0], values[1]};
}

// The session id, field 6 of /proc/<pid>/stat (the command name before it may hold anything).
std::optional<std::uint32_t> sessionId(std::string_view stat) {
    // The last ')' ends the command name, which may itself hold spaces or ')'. Counting fields
    // from there is unaffected by the name: state is field 3, then parent pid, process group and
    // session.
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    auto rest = stat.substr(close + 1);
    // Each round skips spaces and then one field. For "42 (a b) S 1 42 40 0" the fields after ')'
    // are S, 1, 42, 40, so the session is 40.
    for (int field = 3; field <= 6; ++field) {
        const auto begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(begin);
        const auto end = rest.find(' ');
        if (field == 6) {
            return number(rest.substr(0, end));
        }
        // An earlier field with nothing after it means the line is cut short, so there is no
        // session to read.
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

} // namespace

std::optional<AuditToken> AuditToken::forProcess(pid_t pid) {
    // Every file is read relative to this one opened folder rather than by a fresh path each time.
    const auto folder = detail::openProcessFolder(pid);
    if (!folder.valid()) {
        return std::nullopt;
    }
    const auto status = detail::readProcessFile(folder.get(), "status");
    const auto stat = detail::readProcessFile(folder.get(), "stat");
    if (!status || !stat) {
        return std::nullopt;
    }
    const auto uids = ids(*status, "Uid:");
    const auto gids = ids(*status, "Gid:");
    const auto session = sessionId(*stat);
    const auto version = detail::pidVersion(folder.get());
    // Any missing or unparsable part means no token at all.
    if (!uids || !gids || !session || !version) {
        return std::nullopt;
    }
    // Without kernel auditing there is no login uid: it reads as unset, as the kernel writes it.
    std::uint32_t auditUser = 0xffffffff;
    // A missing loginuid file keeps the unset value, and content that does not parse falls back to
    // it as well.
    if (const auto loginUid = detail::readProcessFile(folder.get(), "loginuid")) {
        auditUser = number(*loginUid).value_or(0xffffffff);
    }
    // ids gives (real, effective), so `second` is passed where fromFields expects the effective id
    // and `first` where it expects the real one.
    return fromFields(auditUser, uids->second, gids->second, uids->first, gids->first,
                      static_cast<std::uint32_t>(pid), *session, *version);
}

std::optional<AuditToken> AuditToken::fromBytes(std::span<const std::uint8_t> bytes) {
    // Only exactly 32 bytes are accepted. They are copied as host-order fields, so
    // fromBytes(t.bytes()) == t.
    if (bytes.size() != size) {
        return std::nullopt;
    }
    AuditToken token;
    std::memcpy(token.fields.data(), bytes.data(), size);
    return token;
}

AuditToken AuditToken::fromFields(std::uint32_t auditUserId, std::uint32_t effectiveUserId,
                                  std::uint32_t effectiveGroupId, std::uint32_t realUserId,
                                  std::uint32_t realGroupId, std::uint32_t pid, std::uint32_t auditSessionId,
                                  std::uint32_t pidVersion) {
    AuditToken token;
    token.fields = {auditUserId, effectiveUserId, effectiveGroupId, realUserId, realGroupId,
                    pid,         auditSessionId,  pidVersion};
    return token;
}

AuditToken::Bytes AuditToken::bytes() const {
    Bytes bytes{};
    std::memcpy(bytes.data(), fields.data(), size);
    return bytes;
}

bool AuditToken::isLive() const {
    // Pid 0 and values above INT32_MAX cannot name a process, and rejecting them keeps the cast
    // below from yielding 0 or a negative pid_t.
    if (pid() == 0 || pid() > static_cast<std::uint32_t>(INT32_MAX)) {
        return false;
    }
    // An absent current version compares unequal to every recorded version, so a process that has
    // ended is not live.
    return currentPidVersion(static_cast<pid_t>(pid())) == pidVersion();
}

std::optional<std::uint32_t> currentPidVersion(pid_t pid) {
    const auto folder = detail::openProcessFolder(pid);
    if (!folder.valid()) {
        return std::nullopt;
    }
    return detail::pidVersion(folder.get());
}

} // namespace halvern::codesign
