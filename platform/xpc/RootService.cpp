/*
 * Decides whether a client may accept a root daemon it cannot inspect, by checking files on disk
 * instead of the process. trustsRootService first requires that the peer runs as uid 0 and that
 * the service's socket is root-protected. programServing then scans the launch daemon folder for a
 * root-protected ".plist" whose registered description lists the service among its machServices,
 * and returns that description's program. Finally that program must itself be root-protected and
 * pass a static code-signing validity check against the parsed requirement.
 */
#include "platform/xpc/RootService.h"

#include "platform/codesign/Requirement.h"
#include "platform/codesign/RuntimeIntegrity.h"
#include "platform/codesign/StaticCode.h"
#include "platform/launch/DaemonService.h"
#include "platform/paths/Paths.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

namespace halvern::xpc::detail {
namespace {

namespace fs = std::filesystem;

// More launch descriptions than an installation has; the rest are not read.
constexpr int largestFolderScan = 256;

// Requires a regular file, so a folder or socket at the path does not count.
bool isRootProtectedFile(const fs::path& path) {
    const auto status = codesign::statOfRootProtectedPath(path);
    return status && S_ISREG(status->st_mode);
}

// The program of the root-protected launch description that serves the service.
std::optional<fs::path> programServing(const std::string& serviceName) {
    const auto folder = paths::launchDaemonFolder();
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    int scanned = 0;
    // The scan stops on an iterator error, at the end, or after 256 entries. Every entry counts
    // toward that limit, not only ".plist" files. The directory order is unspecified, so the first
    // match is not in any fixed order.
    for (; !error && entries != fs::directory_iterator() && ++scanned <= largestFolderScan;
         entries.increment(error)) {
        const auto& file = entries->path();
        if (file.extension() != ".plist" || !isRootProtectedFile(file)) {
            continue;
        }
        // Only descriptions whose file passed the root-protection check are read.
        const auto description = launch::DaemonService(file.filename().string()).registeredDescription();
        if (description && std::find(description->machServices.begin(), description->machServices.end(),
                                     serviceName) != description->machServices.end()) {
            // The program's own protection and signature are checked by the caller, not here.
            return description->program;
        }
    }
    return std::nullopt;
}

} // namespace

bool trustsRootService(const std::string& serviceName, const PeerProcess& peer,
                       const std::string& requirement) {
    // The uid is the peer's effective uid as the socket reported it when the connection was made.
    if (peer.uid != 0) {
        return false;
    }
    const auto socket = codesign::statOfRootProtectedPath(paths::serviceSocket(serviceName));
    if (!socket || !S_ISSOCK(socket->st_mode)) {
        return false;
    }
    const auto program = programServing(serviceName);
    const auto parsed = codesign::Requirement::createWithString(requirement);
    // A missing program, a requirement that does not parse, or a program file that is not
    // root-protected each refuse the service.
    if (!program || !parsed || !isRootProtectedFile(*program)) {
        return false;
    }
    const auto code = codesign::StaticCode::createWithPath(*program);

    // Only Status::success counts. Any other status, or code that cannot be created from the path,
    // refuses the service.
    return code && code->checkValidity(codesign::ValidityFlags::none, &*parsed) == codesign::Status::success;
}

} // namespace halvern::xpc::detail
