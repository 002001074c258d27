#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <filesystem>
#include <optional>

namespace halvern::app {

// Image files come from other programs: one read may allocate at most this many megabytes, and an
// image larger than this many pixels on a side is not decoded at all. A file larger than the last
// bound is not read, and a file that is not a regular one (a FIFO) is not waited on.
inline constexpr int imageAllocationLimitMegabytes = 64;
inline constexpr int largestImageSide = 8192;
inline constexpr std::size_t largestImageFileBytes = 16 * 1024 * 1024;

// The image in a file, decoded straight to `size` (the reader scales while it decodes where the
// format can, and never allocates beyond the limit); nothing when the file is not a readable image
// within the bounds. For multi-image files (ICNS) the smallest image at least as large as `size`
// is taken, else the largest.
std::optional<QImage> readScaledImage(const std::filesystem::path& file, QSize size);

// The icon of an installed application (a bundle or a desktop entry), as the icon cache stores it.
class ApplicationIcons {
public:
    virtual ~ApplicationIcons() = default;
    // The application's icon as a PNG image of `pixels` by `pixels`; nothing when it has none that reads.
    virtual std::optional<QByteArray> pngIcon(const std::filesystem::path& application, int pixels) const = 0;
};

// The icon an installed application declares: for an application bundle CFBundleIconFile in
// Contents/Resources (".icns" assumed when the name has no extension), for a desktop entry (".desktop")
// its Icon from the icon theme; PNG, SVG and ICNS read through Qt's image plugins.
class InstalledApplicationIcons : public ApplicationIcons {
public:
    std::optional<QByteArray> pngIcon(const std::filesystem::path& application, int pixels) const override;

    // The icon file the bundle declares, if it exists.
    static std::optional<std::filesystem::path> iconFile(const std::filesystem::path& bundle);
};

// Whether a path is a desktop entry's file.
bool isDesktopEntryFile(const std::filesystem::path& file);

// The icon a desktop entry names, from the desktop's icon theme: the entry of a system application
// takes only files that only root can have written, one of the user's own folders any. Nothing when
// the entry is neither root's nor the user's, or names no icon that reads.
std::optional<QImage> desktopEntryIcon(const std::filesystem::path& entryFile, QSize size);

// The image as a PNG file's bytes.
std::optional<QByteArray> pngData(const QImage& image);

} // namespace halvern::app
