/*
 * Decides whose a file is by where it lies and who owns it. ownerOf treats anything under the
 * user's canonical home as the user's and otherwise asks isRootOwnedChain, which walks from the
 * file up to top with lstat. liesWithin is the whole-component path test that both rely on.
 */
#include "app/platform/desktop-entries/OwnedFiles.h"

#include "platform/files/BoundedRead.h"

#include <sys/stat.h>

namespace halvern::app {

namespace fs = std::filesystem;

bool isRootOwnedChain(const fs::path& location, const fs::path& top) {
    // An empty top means the real machine, so the walk then stops at /.
    const auto limit = top.empty() ? fs::path("/") : top;
    if (!liesWithin(location, limit)) {
        return false;
    }
    fs::path current = location;
    while (true) {
        // The check fails on a link anywhere in the chain, an owner other than root, or group or
        // other write permission. lstat sees a link itself rather than following it.
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0 || S_ISLNK(status.st_mode) || status.st_uid != 0 ||
            (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return false;
        }
        if (current == limit || !current.has_relative_path()) {
            return true;
        }
        current = current.parent_path();
    }
}

FileOwner ownerOf(const fs::path& canonical, const fs::path& home, const fs::path& top) {
    // A home that cannot be resolved is compared as given.
    const auto canonicalHome = existingCanonical(home).value_or(home);
    if (liesWithin(canonical, canonicalHome)) {
        return FileOwner::user;
    }
    return isRootOwnedChain(canonical, top) ? FileOwner::root : FileOwner::other;
}

bool liesWithin(const fs::path& location, const fs::path& folder) {
    std::string_view inner = location.native();
    std::string_view outer = folder.native();
    while (outer.size() > 1 && outer.back() == '/') {
        outer.remove_suffix(1);
    }
    if (!inner.starts_with(outer)) {
        return false;
    }
    // Equal lengths mean the same folder; otherwise the next character must be '/', so
    // /usr/lib/x-evil is not within /usr/lib/x.
    return inner.size() == outer.size() || outer == "/" || inner[outer.size()] == '/';
}

std::optional<std::string> readSmallTextFile(const fs::path& file, std::size_t limit) {
    const auto bytes = files::readRegularFile(file, limit);
    if (!bytes) {
        return std::nullopt;
    }
    return std::string(bytes->begin(), bytes->end());
}

std::optional<fs::path> existingCanonical(const fs::path& location) {
    std::error_code error;
    auto canonical = fs::canonical(location, error);
    if (error) {
        return std::nullopt;
    }
    return canonical;
}

} // namespace halvern::app
