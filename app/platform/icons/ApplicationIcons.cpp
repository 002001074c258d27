/*
 * Turns the icon an installed application declares into PNG bytes of a requested square size.
 * pngIcon sends desktop entries to desktopEntryIcon, which checks who owns the entry and asks the
 * icon theme for a file. It sends any other path to iconFile, which reads the bundle's info
 * dictionary. Both paths end in readScaledImage and then pngData. readScaledImage reads the file
 * into memory through a bounded read, picks one image of a multi-image file, refuses headers
 * beyond largestImageSide and decodes straight to the asked size.
 */
#include "app/platform/icons/ApplicationIcons.h"

#include "app/platform/desktop-entries/DesktopEntry.h"
#include "app/platform/desktop-entries/OwnedFiles.h"
#include "app/platform/icons/IconTheme.h"
#include "platform/bundles/Bundle.h"
#include "platform/files/BoundedRead.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>

namespace halvern::app {
namespace {

namespace fs = std::filesystem;

// A negative side fails isValid, so a header that reports nonsense is never taken as a fit.
bool withinBounds(QSize size) {
    return size.isValid() && size.width() <= largestImageSide && size.height() <= largestImageSide;
}

// The image of a multi-image file that best fits `size`, without decoding any of them.
void chooseImage(QImageReader& reader, QSize size) {
    // With 0 or 1 images there is nothing to choose, and the reader stays on its first image.
    const int count = reader.imageCount();
    if (count <= 1) {
        return;
    }
    int best = -1;
    QSize bestSize;
    // At most 64 images are looked at, so a file that claims thousands of images cannot make this
    // loop long. A failed jump ends the scan with what was found so far.
    for (int index = 0; index < count && index < 64; ++index) {
        if (!reader.jumpToImage(index)) {
            break;
        }
        const auto candidate = reader.size();
        if (!withinBounds(candidate)) {
            continue;
        }
        const bool large = candidate.width() >= size.width() && candidate.height() >= size.height();
        const bool bestLarge = best >= 0 && bestSize.width() >= size.width() && bestSize.height() >= size.height();
        const auto area = qint64(candidate.width()) * candidate.height();
        const auto bestArea = qint64(bestSize.width()) * bestSize.height();
        // A candidate that covers `size` beats one that does not, the smaller of two covering ones
        // wins, and the larger of two short ones wins. For size 128 and images of 16, 256 and 512
        // in that order: 16 is taken first, 256 replaces it as the first covering one, and 512
        // also covers but is larger, so 256 stays.
        if (best < 0 || (large && (!bestLarge || area < bestArea)) || (!large && !bestLarge && area > bestArea)) {
            best = index;
            bestSize = candidate;
        }
    }
    // When no image is in bounds the first is selected, and readScaledImage's header check then
    // refuses it if its reported size is out of bounds.
    reader.jumpToImage(best >= 0 ? best : 0);
}

} // namespace

std::optional<QImage> readScaledImage(const fs::path& file, QSize size) {
    // An empty or negative size leaves no pixels to scale to, so it is refused before any file is
    // read.
    if (!size.isValid() || size.isEmpty()) {
        return std::nullopt;
    }
    // The read is bounded by largestImageFileBytes and takes only a regular file, so a FIFO or a
    // huge file never reaches the decoder.
    const auto bytes = files::readRegularFile(file, largestImageFileBytes);
    if (!bytes) {
        return std::nullopt;
    }
    // `content` is declared before the buffer and the reader, so it outlives both while they read
    // from it.
    QByteArray content(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
    QBuffer buffer(&content);
    buffer.open(QIODevice::ReadOnly);
    // The name's extension tells the format; the reader's own guess covers files without one.
    auto extension = QString::fromStdString(file.extension().string()).toLower();
    if (extension.startsWith(QLatin1Char('.'))) {
        extension.remove(0, 1);
    }
    QImageReader reader(&buffer, extension.toLatin1());
    reader.setDecideFormatFromContent(true);
    // Qt refuses to decode an image whose buffer would need more than this many megabytes.
    reader.setAllocationLimit(imageAllocationLimitMegabytes);
    reader.setAutoTransform(true);
    if (!reader.canRead()) {
        return std::nullopt;
    }
    // This must come before the size check and setScaledSize, since both then apply to the image
    // that was chosen.
    chooseImage(reader, size);
    // The header's size is known before anything is decoded: refuse what no icon needs.
    if (const auto natural = reader.size(); natural.isValid() && !withinBounds(natural)) {
        return std::nullopt;
    }
    reader.setScaledSize(size);
    QImage image = reader.read();
    if (image.isNull()) {
        return std::nullopt;
    }
    // Formats that cannot scale while decoding return their natural size. Stretching here makes
    // every result exactly `size`, and the aspect ratio is ignored.
    if (image.size() != size) {
        image = image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    return image;
}

std::optional<fs::path> InstalledApplicationIcons::iconFile(const fs::path& bundle) {
    const auto info = bundles::readInfoDictionary(bundle);
    const auto* name = info ? info->text("CFBundleIconFile") : nullptr;
    // A name with a slash, or "." or "..", could point outside Contents/Resources, so only a plain
    // file name is accepted.
    if (name == nullptr || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..") {
        return std::nullopt;
    }
    const auto resources = bundle / "Contents/Resources";
    fs::path file = resources / *name;
    std::error_code error;
    // Falls back to the name plus ".icns" when the name has no extension or the named file is not
    // a regular file. "AppIcon" becomes AppIcon.icns, and a missing "Icon.png" is tried as
    // Icon.png.icns.
    if (!file.has_extension() || !fs::is_regular_file(file, error)) {
        file = resources / (*name + ".icns");
    }
    if (!fs::is_regular_file(file, error)) {
        return std::nullopt;
    }
    return file;
}

std::optional<QByteArray> InstalledApplicationIcons::pngIcon(const fs::path& application, int pixels) const {
    std::optional<QImage> image;
    // The choice is made by extension alone; any other path is treated as a bundle.
    if (isDesktopEntryFile(application)) {
        image = desktopEntryIcon(application, QSize(pixels, pixels));
    } else if (const auto file = iconFile(application)) {
        image = readScaledImage(*file, QSize(pixels, pixels));
    }
    if (!image) {
        return std::nullopt;
    }
    return pngData(*image);
}

bool isDesktopEntryFile(const fs::path& file) {
    return file.extension() == ".desktop";
}

std::optional<QImage> desktopEntryIcon(const fs::path& entryFile, QSize size) {
    // An entry is a few kilobytes; one of this size is not an entry.
    constexpr std::size_t largestEntryBytes = 64 * 1024;
    const auto theme = IconTheme::current();
    // Ownership is judged on the canonical path, so the entry that is checked is the one that is
    // read.
    const auto canonical = existingCanonical(entryFile);
    if (!canonical) {
        return std::nullopt;
    }
    const auto owner = ownerOf(*canonical, theme.locations().home, theme.locations().root);
    // An owner of FileOwner::other gets no icon at all. A root-owned entry limits the theme below
    // to files only root can have written.
    if (owner == FileOwner::other) {
        return std::nullopt;
    }
    const auto text = readSmallTextFile(*canonical, largestEntryBytes);
    const auto entry = text ? parseDesktopEntry(*text) : std::nullopt;
    if (!entry) {
        return std::nullopt;
    }
    // The theme is asked for the larger side, so a non-square request gets an icon at least that
    // large before readScaledImage scales it.
    const auto file = theme.iconFile(entry->icon, std::max(size.width(), size.height()), owner == FileOwner::root);
    return file ? readScaledImage(*file, size) : std::nullopt;
}

std::optional<QByteArray> pngData(const QImage& image) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // Converting to one fixed pixel format first makes the PNG that is written independent of the
    // format the decoder produced.
    if (!writer.write(image.convertToFormat(QImage::Format_ARGB32))) {
        return std::nullopt;
    }
    return png;
}

} // namespace halvern::app
