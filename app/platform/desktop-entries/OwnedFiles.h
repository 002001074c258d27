#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

// What the user's programs cannot have written: the test the catalogue applies before a file may
// decide which application another program is filed under.
namespace halvern::app {

// Whether `location` (canonical) and every folder above it, up to and including `top`, is owned by
// root and writable by no one else. `top` is the machine's root, or a test's temporary root.
bool isRootOwnedChain(const std::filesystem::path& location, const std::filesystem::path& top);

// Whose a file (canonical) is: the user's when it lies in the user's home, root's when nothing but
// root can have written it, else neither.
enum class FileOwner { root, user, other };
FileOwner ownerOf(const std::filesystem::path& canonical, const std::filesystem::path& home,
                  const std::filesystem::path& top);

// Whether `location` is `folder` or lies inside it (both canonical, compared by whole components).
bool liesWithin(const std::filesystem::path& location, const std::filesystem::path& folder);

// The text of a small regular file, read without waiting on a FIFO and no further than `limit`
// bytes; nothing when it is missing, not a regular file or larger.
std::optional<std::string> readSmallTextFile(const std::filesystem::path& file, std::size_t limit);

// The canonical form of a location that exists; nothing otherwise.
std::optional<std::filesystem::path> existingCanonical(const std::filesystem::path& location);

} // namespace halvern::app
