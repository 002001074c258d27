#pragma once

#include "foundation/Record.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <tuple>
#include <vector>

// The file-manager services that the catalogue scans and the identity checks rely on.
namespace halvern::bundles {

// The location with symbolic links resolved (as far as it exists) and the path standardised:
// absolute, without ".", ".." or a trailing separator. Paths that identify processes and
// bundles are compared and stored in this form. An empty path stays empty.
std::filesystem::path canonicalPath(const std::filesystem::path& location);

// Whether a directory is a package that enumeration does not enter: its extension is one of the
// bundle extensions (app, appex, bundle, framework, kext, plugin, systemextension, xpc), in any
// letter case.
bool isPackage(const std::filesystem::path& location);

struct EnumerationOptions {
    // Names that begin with "." are passed over, with everything inside them.
    bool skipsHiddenFiles = false;
    // A package is listed but not entered.
    bool skipsPackageDescendants = false;
};

// One enumerated item. The properties describe the item itself, so a symbolic link is neither a
// directory nor a regular file (and is never entered).
struct DirectoryEntry {
    std::filesystem::path url;
    bool isDirectory = false;
    bool isRegularFile = false;

    auto fields() const { return std::tie(url, isDirectory, isRegularFile); }
    friend bool operator==(const DirectoryEntry& a, const DirectoryEntry& b) { return sameFields(a, b); }
};

// Everything under a folder, recursively, without a depth limit: each folder's items in name
// order, a folder's contents right after it. An item that cannot be read, or a folder that
// cannot be opened, is passed over and the enumeration goes on; a root folder that cannot be
// enumerated gives an empty list.
std::vector<DirectoryEntry> enumerate(const std::filesystem::path& folder, EnumerationOptions options);

enum class FileType { regular, directory, symbolicLink, other };

// The attributes of the item itself (a symbolic link is not followed).
struct FileAttributes {
    FileType type = FileType::other;
    std::uint64_t systemFileNumber = 0;
    std::uint64_t size = 0;
    // Seconds since 1970-01-01 00:00:00 UTC.
    double modificationDate = 0;
    // The permission bits (mode & 07777).
    std::uint32_t posixPermissions = 0;

    auto fields() const { return std::tie(type, systemFileNumber, size, modificationDate, posixPermissions); }
    friend bool operator==(const FileAttributes& a, const FileAttributes& b) { return sameFields(a, b); }
};

// Absent when the item does not exist or cannot be examined.
std::optional<FileAttributes> attributesOfItem(const std::filesystem::path& location);

} // namespace halvern::bundles
