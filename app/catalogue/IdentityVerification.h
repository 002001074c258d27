#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <tuple>
#include <vector>

namespace halvern {

// What a signature check of a bundle asks.
struct IdentityRequest {
    // The bundle's path, symbolic links resolved (a text: requests are compared often).
    std::string url;
    // The bundle identifier it must carry.
    std::string bundle;
    // The designated requirement (data form) and signing identifier stored for the application,
    // which the code must satisfy and carry.
    std::optional<std::vector<std::uint8_t>> requirement;
    std::optional<std::string> signingIdentifier;

    auto fields() const { return std::tie(url, bundle, requirement, signingIdentifier); }
    friend bool operator==(const IdentityRequest& a, const IdentityRequest& b) { return a.fields() == b.fields(); }
    friend bool operator<(const IdentityRequest& a, const IdentityRequest& b) { return a.fields() < b.fields(); }
};

// What a bundle that passed its check is.
struct VerifiedIdentity {
    std::string name;
    std::string signingIdentifier;
    // The bundle's own designated requirement, in its data form.
    std::optional<std::vector<std::uint8_t>> requirement;
    std::optional<std::string> version;

    auto fields() const { return std::tie(name, signingIdentifier, requirement, version); }
    friend bool operator==(const VerifiedIdentity& a, const VerifiedIdentity& b) { return a.fields() == b.fields(); }
};

// Checks the bundle's signature (its Info.plist is not compared with the signed copy) against the
// request, or for a desktop entry (".desktop") that it still starts the identifier's program; nothing
// when any step fails. Reads files and hashes the executable: run it off the GUI
// thread.
std::optional<VerifiedIdentity> verifyIdentity(const IdentityRequest& request);

enum class PathProbe { exists, missing, cannotBeExamined };

struct ExaminedPath {
    // The path itself (a final symbolic link not followed): exists, missing, or cannot be examined.
    PathProbe probe = PathProbe::missing;
    // When it exists: the path with every symbolic link resolved.
    std::string resolved;
};

// Examines paths for one refresh of the history, which examines every row's path. Each folder that holds
// them is resolved once, and a folder that holds more than one is listed once: a path in it whose last
// component is no link then costs no system call. Lives no longer than the refresh, so that everything is
// read anew by the next.
class PathExaminer {
public:
    ExaminedPath examine(const std::string& path);

private:
    enum class Entry { absent, link, other };
    struct Folder {
        std::optional<std::string> resolved;
        int examined = 0;
        // Each name with whether it is a link (nothing: its kind is not in the listing); none when the
        // folder was not listed or could not be.
        std::optional<std::unordered_map<std::string, std::optional<bool>>> entries;
    };

    Folder& folderOf(const std::string& path);
    std::optional<Entry> listedEntry(Folder& folder, const std::string& folderPath, std::string_view name);

    std::unordered_map<std::string, Folder> folders;
};

} // namespace halvern
