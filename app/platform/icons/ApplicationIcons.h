#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <filesystem>
#include <optional>

namespace halvern::app {

// Image files come from other programs: one read may allocate at most this many megabytes, and an
// image larger than this many pixels on a side is not decoded at all.
inline constexpr int imageAllocationLimitMegabytes = 64;
inline constexpr int largestImageSide = 8192;

// The image in a file, decoded straight to `size` (the reader scales while it decodes where the
// format can, and never allocates beyond the limit); nothing when the file is not a readable image
// within the bounds. For multi-image files (ICNS) the smallest image at least as large as `size`
// is taken, else the largest.
std::optional<QImage> readScaledImage(const std::filesystem::path& file, QSize size);

// The icon of an application bundle, as the icon cache stores it.
class ApplicationIcons {
public:
    virtual ~ApplicationIcons() = default;
    // The bundle's icon as a PNG image of `pixels` by `pixels`; nothing when it has none that reads.
    virtual std::optional<QByteArray> pngIcon(const std::filesystem::path& bundle, int pixels) const = 0;
};

// The icon an application bundle declares: CFBundleIconFile in Contents/Resources (".icns" assumed
// when the name has no extension; PNG, SVG and ICNS read through Qt's image plugins).
class BundleIcons : public ApplicationIcons {
public:
    std::optional<QByteArray> pngIcon(const std::filesystem::path& bundle, int pixels) const override;

    // The icon file the bundle declares, if it exists.
    static std::optional<std::filesystem::path> iconFile(const std::filesystem::path& bundle);
};

} // namespace halvern::app
