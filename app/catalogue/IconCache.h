#pragma once

#include "app/platform/icons/ApplicationIcons.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>

namespace halvern {

// The digest's bytes as lower-case hexadecimal digits, without separators.
std::string sha256Hex(std::span<const std::uint8_t> digest);

// The application icons the history keeps, as 128-pixel PNG files named by the SHA-256 of their
// bytes, so an icon shared by several applications is one file. Used on the GUI thread.
class IconCache {
public:
    static constexpr std::size_t capacity = 512;
    static constexpr int iconPixels = 128;

    // <home>/.local/share/Halvern/ApplicationHistoryIcons.
    static std::filesystem::path defaultFolder();

    IconCache(std::filesystem::path folder, const app::ApplicationIcons& icons)
        : folder_(std::move(folder)), icons(icons) {}

    // Stores the bundle's icon and gives its file name; nothing when the bundle has no readable icon
    // or the folder is full. A full folder first loses the icons that `referenced` does not name.
    std::optional<std::string> exportIcon(const std::filesystem::path& bundle,
                                          const std::function<std::set<std::string>()>& referenced);

    // The full path of a stored icon: a bare name ending in ".png" of a readable file; else nothing.
    std::optional<std::string> iconPath(const std::string& fileName) const;

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::size_t countIcons() const;
    void removeUnreferenced(const std::set<std::string>& referenced);

    std::filesystem::path folder_;
    const app::ApplicationIcons& icons;
    std::optional<std::size_t> iconCount; // GUI thread; counted at the first export
};

} // namespace halvern
