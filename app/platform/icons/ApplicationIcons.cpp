#include "app/platform/icons/ApplicationIcons.h"

#include "platform/bundles/Bundle.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>

namespace halvern::app {
namespace {

namespace fs = std::filesystem;

bool withinBounds(QSize size) {
    return size.isValid() && size.width() <= largestImageSide && size.height() <= largestImageSide;
}

// The image of a multi-image file that best fits `size`, without decoding any of them.
void chooseImage(QImageReader& reader, QSize size) {
    const int count = reader.imageCount();
    if (count <= 1) {
        return;
    }
    int best = -1;
    QSize bestSize;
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
        if (best < 0 || (large && (!bestLarge || area < bestArea)) || (!large && !bestLarge && area > bestArea)) {
            best = index;
            bestSize = candidate;
        }
    }
    reader.jumpToImage(best >= 0 ? best : 0);
}

} // namespace

std::optional<QImage> readScaledImage(const fs::path& file, QSize size) {
    if (!size.isValid() || size.isEmpty()) {
        return std::nullopt;
    }
    QImageReader reader(QString::fromStdString(file.string()));
    reader.setAllocationLimit(imageAllocationLimitMegabytes);
    reader.setAutoTransform(true);
    if (!reader.canRead()) {
        return std::nullopt;
    }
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
    if (image.size() != size) {
        image = image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    return image;
}

std::optional<fs::path> BundleIcons::iconFile(const fs::path& bundle) {
    const auto info = bundles::readInfoDictionary(bundle);
    const auto* name = info ? info->text("CFBundleIconFile") : nullptr;
    if (name == nullptr || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..") {
        return std::nullopt;
    }
    const auto resources = bundle / "Contents/Resources";
    fs::path file = resources / *name;
    std::error_code error;
    if (!file.has_extension() || !fs::is_regular_file(file, error)) {
        file = resources / (*name + ".icns");
    }
    if (!fs::is_regular_file(file, error)) {
        return std::nullopt;
    }
    return file;
}

std::optional<QByteArray> BundleIcons::pngIcon(const fs::path& bundle, int pixels) const {
    const auto file = iconFile(bundle);
    if (!file) {
        return std::nullopt;
    }
    const auto image = readScaledImage(*file, QSize(pixels, pixels));
    if (!image) {
        return std::nullopt;
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image->convertToFormat(QImage::Format_ARGB32))) {
        return std::nullopt;
    }
    return png;
}

} // namespace halvern::app
