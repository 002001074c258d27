/*
 * Provides the filesystem services the bundle code uses: a path normaliser, a package test by
 * extension, a depth-first walk of a folder and an lstat-based read of attributes. enumerate calls
 * isPackage to decide which directories it lists without descending into. Every filesystem call
 * takes an error_code, so failures come back as an empty or absent result rather than as an
 * exception.
 */
#include "platform/bundles/FileManager.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>

namespace halvern::bundles {

std::filesystem::path canonicalPath(const std::filesystem::path& location) {
    if (location.empty()) {
        return {};
    }
    std::error_code error;
    // absolute prefixes the current directory to a relative path; if that fails, the path is kept
    // as given and still goes through weakly_canonical.
    auto absolute = std::filesystem::absolute(location, error);
    if (error) {
        absolute = location;
    }
    // weakly_canonical resolves links in the leading part that exists and appends the rest
    // lexically, so a path to a file not yet created still resolves. On error, only lexical
    // normalisation is applied, e.g. "/a/./b/../c" becomes "/a/c".
    auto resolved = std::filesystem::weakly_canonical(absolute, error);
    if (error) {
        resolved = absolute.lexically_normal();
    }
    // "/a/b/" and "/a/b" name one place; keep the form without the separator.
    auto text = resolved.string();
    // size > 1 keeps the root "/" whole; "/a/b/" becomes "/a/b".
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

bool isPackage(const std::filesystem::path& location) {
    static constexpr std::array<std::string_view, 8> extensions = {
        "app", "appex", "bundle", "framework", "kext", "plugin", "systemextension", "xpc"};
    auto extension = location.extension().string();
    // extension() includes the dot, so the shortest real extension such as ".x" has size 2. A path
    // with no extension, or one ending in a bare ".", is rejected here.
    if (extension.size() < 2) {
        return false;
    }
    extension.erase(0, 1);
    // Lowercases ASCII letters only and does not depend on the locale, so "Foo.APP" gives "app".
    // Bytes above 127 pass through unchanged.
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    if (std::find(extensions.begin(), extensions.end(), extension) == extensions.end()) {
        return false;
    }
    std::error_code error;
    return std::filesystem::is_directory(location, error);
}

namespace {

// One folder's items, sorted by name; empty when the folder cannot be read.
std::vector<std::filesystem::path> contents(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> items;
    std::error_code error;
    std::filesystem::directory_iterator iterator(folder, error);
    const std::filesystem::directory_iterator end;
    while (!error && iterator != end) {
        items.push_back(iterator->path());
        iterator.increment(error);
    }
    std::sort(items.begin(), items.end());
    return items;
}

} // namespace

std::vector<DirectoryEntry> enumerate(const std::filesystem::path& folder, EnumerationOptions options) {
    std::vector<DirectoryEntry> entries;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        return entries;
    }
    // Folders still to list, each with its items in reverse order, so that the back is next.
    std::vector<std::vector<std::filesystem::path>> pending;
    auto push = [&](const std::filesystem::path& directory) {
        auto items = contents(directory);
        std::reverse(items.begin(), items.end());
        pending.push_back(std::move(items));
    };
    push(folder);
    while (!pending.empty()) {
        // A folder with no items left is dropped, and the walk resumes with the remaining items of
        // the folder that contained it.
        if (pending.back().empty()) {
            pending.pop_back();
            continue;
        }
        // Taking from the back of reversed lists gives name order, depth first. For a folder
        // holding a/ (containing x) and b: the first list is [b, a], so a is taken and listed and
        // [x] is pushed; x comes next, then b. The result is a, a/x, b.
        const auto item = std::move(pending.back().back());
        pending.back().pop_back();
        // A hidden folder is skipped before it could be pushed, so nothing inside it is listed
        // either.
        if (options.skipsHiddenFiles && item.filename().string().starts_with('.')) {
            continue;
        }
        // symlink_status does not follow links, so a link to a directory is neither a directory
        // nor entered, and a link loop cannot recurse. An item that vanished since it was listed
        // sets the error and is skipped. On success the call clears the error.
        const auto status = std::filesystem::symlink_status(item, error);
        if (error) {
            continue;
        }
        DirectoryEntry entry{item, std::filesystem::is_directory(status),
                             std::filesystem::is_regular_file(status)};
        entries.push_back(entry);
        if (entry.isDirectory && !(options.skipsPackageDescendants && isPackage(item))) {
            push(item);
        }
    }
    return entries;
}

std::optional<FileAttributes> attributesOfItem(const std::filesystem::path& location) {
    struct stat status {};
    // lstat examines a symbolic link itself rather than its target. An empty path gives absent
    // without a system call.
    if (location.empty() || ::lstat(location.c_str(), &status) != 0) {
        return std::nullopt;
    }
    FileAttributes attributes;
    // FIFOs, sockets and devices match none of these tests, so their type stays other.
    if (S_ISREG(status.st_mode)) {
        attributes.type = FileType::regular;
    } else if (S_ISDIR(status.st_mode)) {
        attributes.type = FileType::directory;
    } else if (S_ISLNK(status.st_mode)) {
        attributes.type = FileType::symbolicLink;
    }
    attributes.systemFileNumber = status.st_ino;
    attributes.size = static_cast<std::uint64_t>(status.st_size);
    // For example, tv_sec 10 and tv_nsec 500000000 give 10.5.
    attributes.modificationDate =
        static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
    attributes.posixPermissions = status.st_mode & 07777;
    return attributes;
}

} // namespace halvern::bundles
