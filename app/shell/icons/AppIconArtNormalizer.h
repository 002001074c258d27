#pragma once

#include <QCache>
#include <QImage>
#include <QString>

namespace halvern {

// Crops the transparent margin around an icon's artwork, so that icons drawn with wide margins and
// icons drawn to the edge look the same size in their squares. Results are cached by key (a path or
// an artwork address), so a picture is scanned once; the cache gives way when it grows past its
// budget and a dropped entry is computed again. GUI thread.
class AppIconArtNormalizer {
public:
    static AppIconArtNormalizer& shared();

    static constexpr int canvasSide = 256;
    static constexpr int transparentMargin = 1;
    static constexpr int alphaThreshold = 32;
    // Results are kept at most this many pixels on a side: enough for a 38-point square at twice
    // the pixel density, and small enough that hundreds of rows cost little memory.
    static constexpr int keptSide = 96;

    // The picture stretched to the 256-pixel square, cropped to the box of its pixels whose alpha is
    // above 32, grown by one pixel; the picture itself when it is fully transparent or its box is
    // the whole square.
    QImage normalize(const QImage& image, const QString& key);

    // Without the cache: what normalize computes.
    static QImage normalized(const QImage& image);

    int cachedCount() const { return cache.count(); }

private:
    QCache<QString, QImage> cache{32 * 1024 * 1024};
};

} // namespace halvern
