/*
 * Keeps one shared normaliser whose normalize answers from its cache by key, or else crops with
 * normalized, shrinks the result to at most keptSide on a side and caches it at its byte size. A
 * cached result is returned whatever image is passed, so a key must always stand for the same
 * picture.
 */
#include "app/shell/icons/AppIconArtNormalizer.h"

#include <QPainter>

#include <algorithm>

namespace halvern {

AppIconArtNormalizer& AppIconArtNormalizer::shared() {
    static AppIconArtNormalizer instance;
    return instance;
}

QImage AppIconArtNormalizer::normalized(const QImage& image) {
    if (image.isNull()) {
        return image;
    }
    // A canvas that cannot be allocated is null, and the picture is then returned uncropped.
    QImage canvas(canvasSide, canvasSide, QImage::Format_ARGB32_Premultiplied);
    if (canvas.isNull()) {
        return image;
    }
    canvas.fill(Qt::transparent);
    {
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(canvas.rect(), image);
    }
    // Bounds start inverted, so right stays -1 when no pixel passes the threshold.
    int left = canvasSide, top = canvasSide, right = -1, bottom = -1;
    for (int y = 0; y < canvasSide; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(canvas.constScanLine(y));
        for (int x = 0; x < canvasSide; ++x) {
            if (qAlpha(row[x]) > alphaThreshold) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    if (right < 0) {
        return image;
    }
    // Opaque pixels from 40 to 215 give a box from 39 to 216, clipped to the canvas so an edge
    // pixel cannot grow it past 0 or 255.
    const QRect box = QRect(QPoint(left, top), QPoint(right, bottom))
                          .adjusted(-transparentMargin, -transparentMargin, transparentMargin, transparentMargin)
                          .intersected(canvas.rect());
    if (box == canvas.rect()) {
        return image;
    }
    return canvas.copy(box);
}

QImage AppIconArtNormalizer::normalize(const QImage& image, const QString& key) {
    if (const auto* cached = cache.object(key)) {
        return *cached;
    }
    QImage result = normalized(image);
    if (result.width() > keptSide || result.height() > keptSide) {
        result = result.scaled(keptSide, keptSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    // The cost is capped at 2^30 so the byte count fits in an int.
    cache.insert(key, new QImage(result), int(std::min<qsizetype>(result.sizeInBytes(), 1 << 30)));
    return result;
}

} // namespace halvern
