#include "platform/defaults/ProtectedDefaults.h"

#include "platform/log/Logger.h"
#include "platform/paths/Paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace halvern::defaults::protection {
namespace {

const Logger& log() {
    static const Logger logger("com.tovesmark.halvern", "protected-defaults");
    return logger;
}

constexpr mode_t topFolderMode = 0755;
constexpr mode_t userFolderMode = 0750;

std::string databaseName() {
    return std::string(standardDomain) + ".sqlite";
}

// Gives what `descriptor` opened this owner and mode; false (logged) when it cannot.
bool own(int descriptor, const std::filesystem::path& location, uid_t user, gid_t group, mode_t mode) {
    if (::fchown(descriptor, user, group) != 0 || ::fchmod(descriptor, mode) != 0) {
        log().error("Cannot protect {}: {}", location.string(), std::strerror(errno));
        return false;
    }
    return true;
}

// Makes the folder when missing and gives it the owner and mode, never through a link.
bool makeFolder(const std::filesystem::path& folder, uid_t user, gid_t group, mode_t mode) {
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
        log().error("Cannot make {}: {}", folder.string(), std::strerror(errno));
        return false;
    }
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        log().error("Cannot open the folder {}: {}", folder.string(), std::strerror(errno));
        return false;
    }
    const bool owned = own(descriptor, folder, user, group, mode);
    ::close(descriptor);
    return owned;
}

std::optional<gid_t> primaryGroup(uid_t user) {
    std::string buffer(16384, '\0');
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return found->pw_gid;
}

bool ownedByRoot(const std::filesystem::path& location, bool folder) {
    struct stat status {};
    return ::lstat(location.c_str(), &status) == 0 && status.st_uid == 0 &&
           (folder ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode));
}

} // namespace

std::filesystem::path standardFile(uid_t user) {
    return paths::protectedDefaultsFolder() / std::to_string(user) / databaseName();
}

bool isProtected(const std::filesystem::path& databaseFile) {
    return ownedByRoot(databaseFile.parent_path(), true) && ownedByRoot(databaseFile, false);
}

bool makeStandard(uid_t user, const Dictionary& values) {
    const auto final = standardFile(user);
    if (isProtected(final)) {
        return true;
    }
    const auto group = primaryGroup(user);
    if (!group) {
        log().error("User {} has no primary group: its standard defaults stay its own", user);
        return false;
    }
    const auto top = paths::protectedDefaultsFolder();
    std::error_code error;
    std::filesystem::create_directories(top.parent_path(), error);
    if (error || !makeFolder(top, ::geteuid(), ::getegid(), topFolderMode)) {
        return false;
    }
    // Only root writes in the top folder, so what lies in these places was left by an earlier attempt.
    const auto staging = top / ("." + std::to_string(user) + ".new");
    std::filesystem::remove_all(staging, error);
    std::filesystem::remove_all(final.parent_path(), error);
    if (!makeFolder(staging, ::geteuid(), *group, userFolderMode)) {
        return false;
    }
    {
        // Written by root alone; the copy its user reads is published beside it, with the staging folder's
        // owner and group.
        Defaults store(staging / databaseName(), true);
        // Sets the database up and publishes it even when there is nothing to take over.
        if (!store.removeObject(std::string())) {
            log().error("Cannot make the standard defaults of user {}", user);
            return false;
        }
        for (const auto& [key, value] : values) {
            if (!store.set(value, key)) {
                log().error("Cannot take over the default {} of user {}", key, user);
            }
        }
    }
    if (::rename(staging.c_str(), final.parent_path().c_str()) != 0) {
        log().error("Cannot put the standard defaults of user {} in place: {}", user, std::strerror(errno));
        return false;
    }
    log().log("The standard defaults of user {} are protected now ({} values taken over)", user,
              values.size());
    return true;
}

} // namespace halvern::defaults::protection
