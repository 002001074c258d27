/*
 * Finds which system service, if any, a process runs under, by reading its /proc/<pid>/cgroup
 * text. sightSystemUnit opens the pid's directory named by the audit token and reads a bounded
 * amount of its cgroup file. It then rechecks that the token's process is still live before
 * trusting what it read. systemUnitOfControlGroups picks one hierarchy's path from that text, and
 * sightingOfPath walks the path below /system.slice to the first .service component. An absent
 * result means the sighting could not be made; a sighting with no unit means the process lies
 * outside every system service.
 */
#include "extension/identity/SystemServiceUnit.h"

#include "platform/codesign/AuditToken.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace halvern {
namespace {

// A process's control groups are one line per hierarchy: a few hundred bytes.
constexpr std::size_t mostControlGroupBytes = 16 * 1024;
// Longest unit name accepted; a longer .service component yields a sighting with no unit.
constexpr std::size_t longestUnitName = 256;

// Accepts 1 to longestUnitName bytes of ASCII letters, digits and - _ . @ : \; any other byte,
// including every non-ASCII one, rejects the name.
bool isUnitName(std::string_view name) {
    if (name.empty() || name.size() > longestUnitName) {
        return false;
    }
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain && c != '-' && c != '_' && c != '.' && c != '@' && c != ':' && c != '\\') {
            return false;
        }
    }
    return true;
}

// The service of a control-group path: system.slice, any slices below it, then a service.
SystemUnitSighting sightingOfPath(std::string_view path) {
    constexpr std::string_view systemSlice = "/system.slice/";
    if (!path.starts_with(systemSlice)) {
        return {};
    }
    path.remove_prefix(systemSlice.size());
    // Each pass takes the component up to the next slash; slices are stepped over and the first
    // .service component decides. For "/system.slice/app.slice/web.service/extra" the walk passes
    // "app.slice" and returns "web.service", ignoring what follows it.
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto component = path.substr(0, slash);
        if (component.ends_with(".service")) {
            // A .service component with a disallowed character gives an empty sighting rather than
            // a name.
            if (isUnitName(component)) {
                return {std::string(component)};
            }
            return {};
        }
        // Any other component, or a last slice with nothing below it, means no service:
        // "/system.slice/app.slice" ends here with an empty sighting.
        if (!component.ends_with(".slice") || slash == std::string_view::npos) {
            return {};
        }
        path.remove_prefix(slash + 1);
    }
    // Reached when nothing follows the last slash, as in "/system.slice/" itself.
    return {};
}

} // namespace

std::optional<SystemUnitSighting> systemUnitOfControlGroups(std::string_view text) {
    std::optional<std::string_view> unified;
    std::optional<std::string_view> systemd;
    // Each line is "hierarchy:controllers:path"; lines with fewer than two colons are skipped, and
    // a later line of the same kind replaces an earlier one.
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        // The last line may lack a newline; npos then consumes the rest of the text.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const auto first = line.find(':');
        // second stays npos when the first colon is missing, so both cases reach the skip below.
        const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) {
            continue;
        }
        const auto controllers = line.substr(first + 1, second - first - 1);
        // The path keeps any further colons, since only the first two split the line.
        const auto path = line.substr(second + 1);
        if (line.substr(0, first) == "0" && controllers.empty()) {
            unified = path;
        } else if (controllers == "name=systemd") {
            systemd = path;
        }
    }
    // On a hybrid machine the unified hierarchy may be unused ("/") while systemd's holds the services.
    if (unified && (*unified != "/" || !systemd)) {
        return sightingOfPath(*unified);
    }
    if (systemd) {
        return sightingOfPath(*systemd);
    }
    return std::nullopt;
}

std::optional<SystemUnitSighting> sightSystemUnit(std::span<const std::uint8_t> auditToken,
                                                  const std::filesystem::path& procRoot) {
    const auto token = codesign::AuditToken::fromBytes(auditToken);
    // An unreadable token, or one naming pid 0, gives no sighting.
    if (!token || token->pid() == 0) {
        return std::nullopt;
    }
    const auto folder = procRoot / std::to_string(token->pid());
    const int process = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (process < 0) {
        return std::nullopt;
    }
    std::string text;
    // The cgroup file is opened relative to the directory descriptor rather than by a second full
    // path.
    const int file = ::openat(process, "cgroup", O_RDONLY | O_CLOEXEC);
    if (file >= 0) {
        char buffer[4096];
        // Reads 4096-byte chunks until end of file, an error, or mostControlGroupBytes; EINTR
        // retries the read.
        while (text.size() < mostControlGroupBytes) {
            const auto count = ::read(file, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(count));
        }
        ::close(file);
    }
    ::close(process);
    // What was read belongs to the token's process only if that process still holds its pid now.
    if (text.empty() || text.size() >= mostControlGroupBytes || !token->isLive()) {
        return std::nullopt;
    }
    return systemUnitOfControlGroups(text);
}

} // namespace halvern
