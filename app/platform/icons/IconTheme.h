#pragma once

#include "app/platform/desktop-entries/DesktopLocations.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::app {

// The icon files of the desktop's icon themes: the current theme, the themes it inherits, then
// hicolor, in every icon folder, and loose icons in the pixmaps folders. SVG and PNG.
class IconTheme {
public:
    // `themes`: the current theme first; hicolor is added last when missing.
    IconTheme(DesktopLocations locations, std::vector<std::string> themes);
    // This machine's, with the theme the desktop names.
    static IconTheme current();

    // The file of an icon name (or of an absolute path) best for `pixels`: a scalable icon, else the
    // smallest at least that large, else the largest. With `rootOnly` only files that only root can
    // have written count, so that an icon of the user's folders cannot dress up a system application.
    std::optional<std::filesystem::path> iconFile(std::string_view icon, int pixels, bool rootOnly) const;

    const DesktopLocations& locations() const { return locations_; }

private:
    bool acceptable(const std::filesystem::path& file, bool rootOnly) const;

    DesktopLocations locations_;
    std::vector<std::string> themes;
};

} // namespace halvern::app
