/*
 * Turns a monitored application's data into what its glyph shows and draws it. presentation picks
 * one content in a fixed order: nothing for an application without an icon; then a picture from
 * loadGlyphPicture, normalised and cached per pair of paths; then the cloud-sync artwork for a
 * system service with the drive symbol; then the app's own service glyph; else a symbol on a tile.
 * paint draws that choice on a tile centred in the square, then the availability badge on top.
 * Every symbol goes through symbolImage with the file-wide usesIconTheme flag that
 * setUsesIconTheme sets.
 */
#include "app/shell/icons/AppGlyph.h"

#include "app/platform/icons/ApplicationIcons.h"
#include "app/shell/icons/AppIconArtNormalizer.h"
#include "app/shell/icons/Artwork.h"
#include "app/shell/icons/SymbolImages.h"

#include <QCache>
#include <QFileInfo>
#include <QIcon>
#include <QMimeDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

#include <cmath>
#include <filesystem>

namespace halvern {
namespace {

// Pictures are read at the normaliser's canvas side, the size its crop works at.
constexpr QSize pictureReadSize(AppIconArtNormalizer::canvasSide, AppIconArtNormalizer::canvasSide);
constexpr double tileCornerRadius = 8;
constexpr double dimmedOpacity = 0.55;

bool usesIconTheme = true; // GUI thread

// The extension without its dot, lowercased byte by byte: "/x/Foo.APP" gives "app", a name without
// one gives "". The unsigned char cast keeps tolower defined for bytes above 127.
std::string lowercasedExtension(const std::string& path) {
    auto extension = std::filesystem::path(path).extension().string();
    if (!extension.empty()) {
        extension.erase(0, 1);
    }
    for (auto& c : extension) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return extension;
}

// A directory named .app gives its bundle icon or nothing; a desktop entry gives its own icon.
// With an error_code, is_directory reports false on failure, so an unreadable path falls through
// to the other cases.
std::optional<QImage> fileIcon(const std::filesystem::path& file) {
    std::error_code error;
    if (std::filesystem::is_directory(file, error) && lowercasedExtension(file.string()) == "app") {
        if (const auto icon = app::InstalledApplicationIcons::iconFile(file)) {
            return app::readScaledImage(*icon, pictureReadSize);
        }
        return std::nullopt;
    }
    if (app::isDesktopEntryFile(file)) {
        return app::desktopEntryIcon(file, pictureReadSize);
    }
    // Any other file: the desktop's icon for its kind, told by its name alone (reading another program's
    // file to tell its kind could wait on a FIFO put in its place).
    const auto type = QMimeDatabase().mimeTypeForFile(QString::fromStdString(file.string()), QMimeDatabase::MatchExtension);
    // Falls back to the generic icon of the type when the theme lacks the specific one; null only
    // when both are missing.
    const auto icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    if (icon.isNull()) {
        return std::nullopt;
    }
    return icon.pixmap(pictureReadSize).toImage();
}

// What a glyph with these paths shows, normalised; a null image when nothing gives a picture. Kept
// per pair of paths, so that a list refreshed every second reads no file twice.
QImage cachedPicture(const std::optional<std::string>& applicationPath, const std::optional<std::string>& cachedIconPath,
                     const std::string& symbol) {
    // Bounded by bytes, as the normaliser's cache is; a null image (nothing to show) costs one.
    static QCache<QString, QImage> pictures(32 * 1024 * 1024);
    // Both paths joined by a newline: "/usr/bin/foo" with no cached icon gives "/usr/bin/foo\n". A
    // missing path and an empty one give the same key, and the symbol is not part of it.
    const auto pairKey = QString::fromStdString(applicationPath.value_or("") + '\n' + cachedIconPath.value_or(""));
    if (const auto* known = pictures.object(pairKey)) {
        return *known;
    }
    QImage result;
    // The normaliser's own cache is keyed by the application path when there is one, else by the
    // cached icon path.
    if (const auto picture = loadGlyphPicture(applicationPath, cachedIconPath)) {
        const auto key = QString::fromStdString(applicationPath ? *applicationPath
                                                : cachedIconPath ? *cachedIconPath
                                                                 : symbol);
        result = AppIconArtNormalizer::shared().normalize(*picture, key);
    }
    // Nothing found is cached too, as a null image with cost 1 (its size in bytes is 0), so a path
    // that gives no picture is not read again until the cache drops it.
    pictures.insert(pairKey, new QImage(result), int(std::max<qsizetype>(1, result.sizeInBytes())));
    return result;
}

// The availabilities that carry a badge; for these the tile symbol is also drawn in the secondary
// colour.
bool isUnusual(ApplicationAvailability availability) {
    return availability == ApplicationAvailability::checking || availability == ApplicationAvailability::notInstalled ||
           availability == ApplicationAvailability::unavailable ||
           availability == ApplicationAvailability::runningWithoutFiles;
}

// Scales the colour's own alpha rather than replacing it: opaque text colour with 0.24 gives 0.24,
// but a colour at 0.5 would give 0.12.
QColor withAlpha(QColor colour, double alpha) {
    colour.setAlphaF(float(colour.alphaF() * alpha));
    return colour;
}

// The picture scaled to fit `box`, centred.
void drawFitted(QPainter& painter, const QImage& picture, const QRectF& box) {
    if (picture.isNull()) {
        return;
    }
    // A 256×128 picture in a 34-point box scales to 34×17 and is placed 8.5 points below the box's
    // top.
    QSizeF size = picture.size();
    size.scale(box.size(), Qt::KeepAspectRatio);
    const QRectF target(box.center().x() - size.width() / 2, box.center().y() - size.height() / 2, size.width(),
                        size.height());
    painter.drawImage(target, picture);
}

void drawSymbol(QPainter& painter, std::string_view symbol, const QColor& colour, const QRectF& box) {
    // The ratio is never taken below 1, and the pixel side is rounded up: an 18-point box at ratio
    // 1.5 asks for 27 pixels.
    const double scale = std::max(1.0, painter.device()->devicePixelRatioF());
    const int pixels = int(std::ceil(std::max(box.width(), box.height()) * scale));
    const auto image = symbolImage(symbol, colour, pixels, usesIconTheme);
    painter.drawImage(box, image);
}

QRectF centred(const QRectF& outer, double side) {
    return QRectF(outer.center().x() - side / 2, outer.center().y() - side / 2, side, side);
}

QColor separatorColor(const QPalette& palette) {
    return palette.color(QPalette::WindowText);
}

// A faint accent fill with 7-point corners, a 20-point shield in the accent (secondary colour when
// dimmed), and a white 8-point symbol moved one point right and down over it.
void drawHalvernServiceGlyph(QPainter& painter, const QRectF& tile, bool isDimmed, const QPalette& palette) {
    const auto accent = palette.color(QPalette::Highlight);
    QPainterPath shape;
    shape.addRoundedRect(tile, 7, 7);
    painter.fillPath(shape, withAlpha(accent, isDimmed ? 0.1 : 0.15));
    drawSymbol(painter, "shield.lefthalf.filled", isDimmed ? secondaryColor(palette) : accent, centred(tile, 20));
    drawSymbol(painter, "point.3.connected.trianglepath.dotted", Qt::white, centred(tile, 8).translated(1, 1));
}

} // namespace

void AppGlyph::setUsesIconTheme(bool use) {
    usesIconTheme = use;
}

// Everything but isDimmed comes from the application.
AppGlyph AppGlyph::of(const MonitoredApplication& application, bool isDimmed) {
    return AppGlyph{application.symbol,   application.tint,         application.applicationPath,
                    application.iconKind, isDimmed,                 application.availability,
                    application.cachedIconPath};
}

std::optional<std::string> AppGlyph::badgeSymbol(ApplicationAvailability availability) {
    switch (availability) {
    case ApplicationAvailability::checking:
    case ApplicationAvailability::unavailable: return "questionmark.circle.fill";
    case ApplicationAvailability::notInstalled: return "minus.circle.fill";
    case ApplicationAvailability::runningWithoutFiles: return "exclamationmark.circle.fill";
    case ApplicationAvailability::unknown:
    case ApplicationAvailability::available: return std::nullopt;
    }
    // Reached only for a value outside the enumerators.
    return std::nullopt;
}

std::optional<QImage> loadGlyphPicture(const std::optional<std::string>& applicationPath,
                                       const std::optional<std::string>& cachedIconPath) {
    // An address whose name is not in the artwork table, or whose artwork fails to render, falls
    // through to the cached icon, as does a file path that is empty, missing or gives no image.
    if (applicationPath) {
        if (isArtworkAddress(*applicationPath)) {
            if (const auto name = artworkNameForAddress(*applicationPath)) {
                if (auto image = artworkImage(*name, pictureReadSize)) {
                    return image;
                }
            }
        } else {
            std::error_code error;
            const std::filesystem::path file(*applicationPath);
            if (!applicationPath->empty() && std::filesystem::exists(file, error)) {
                const auto extension = lowercasedExtension(*applicationPath);
                // .icns and .png files are read as images; anything else is asked for its icon by
                // fileIcon.
                auto image = extension == "icns" || extension == "png" ? app::readScaledImage(file, pictureReadSize)
                                                                       : fileIcon(file);
                if (image) {
                    return image;
                }
            }
        }
    }
    if (cachedIconPath && !cachedIconPath->empty()) {
        return app::readScaledImage(*cachedIconPath, pictureReadSize);
    }
    return std::nullopt;
}

AppGlyph::Presentation AppGlyph::presentation() const {
    Presentation result;
    // No icon kind means Content::empty and no badge-independent drawing at all; the badge is
    // still drawn by paint.
    if (iconKind == ApplicationIconKind::noIcon) {
        return result;
    }
    result.picture = cachedPicture(applicationPath, cachedIconPath, symbol);
    if (!result.picture.isNull()) {
        // Only a system service's .icns picture gets a white tile behind it; every other picture
        // is drawn bare.
        const bool icnsService = iconKind == ApplicationIconKind::systemService && applicationPath &&
                                 lowercasedExtension(*applicationPath) == "icns";
        result.content = icnsService ? Content::pictureOnTile : Content::picture;
        return result;
    }
    if (iconKind == ApplicationIconKind::systemService && symbol == "externaldrive.fill") {
        result.content = Content::cloudSync;
        // Rendered and normalised once on first need and then shared; when the artwork is missing
        // the content is still cloudSync with a null picture, and paint draws only the badge.
        static const QImage cloudSync = [] {
            const auto image = artworkImage(QStringLiteral("CloudSync"), pictureReadSize);
            return image ? AppIconArtNormalizer::shared().normalize(*image, QStringLiteral("halvern.cloud-sync"))
                         : QImage();
        }();
        result.picture = cloudSync;
        return result;
    }
    if (iconKind == ApplicationIconKind::halvernProcess) {
        result.content = Content::halvernService;
        return result;
    }
    result.content = Content::symbolTile;
    const bool unusual = isUnusual(availability);
    // An unusual availability without a cached icon shows the generic "app" symbol in place of the
    // application's own.
    result.tileSymbol = unusual && !cachedIconPath ? "app" : symbol;
    result.tileSymbolSecondary = unusual || isDimmed;
    return result;
}

void AppGlyph::paint(QPainter& painter, QPointF origin, const QPalette& palette) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The 34-point tile leaves 2 points on each side of the 38-point square.
    const QRectF square(origin, QSizeF(side, side));
    const QRectF tile = centred(square, tileSide);
    const auto content = presentation();
    switch (content.content) {
    case Content::empty: break;
    case Content::picture:
    case Content::cloudSync:
        // Only pictures are faded; opacity is set back to 1 so the badge is never faded.
        painter.setOpacity(isDimmed ? dimmedOpacity : 1.0);
        drawFitted(painter, content.picture, tile);
        painter.setOpacity(1.0);
        break;
    case Content::pictureOnTile: {
        painter.setOpacity(isDimmed ? dimmedOpacity : 1.0);
        QPainterPath shape;
        shape.addRoundedRect(tile, tileCornerRadius, tileCornerRadius);
        // A nearly opaque white tile, with the picture inset 3 points, so it fills a 28-point box.
        painter.fillPath(shape, withAlpha(Qt::white, 0.94));
        painter.strokePath(shape, QPen(withAlpha(separatorColor(palette), 0.24), 0.5));
        drawFitted(painter, content.picture, tile.adjusted(3, 3, -3, -3));
        painter.setOpacity(1.0);
        break;
    }
    case Content::symbolTile:
    case Content::halvernService: {
        QPainterPath shape;
        shape.addRoundedRect(tile, tileCornerRadius, tileCornerRadius);
        // Filled first and stroked last, so the outline lies over the symbol.
        painter.fillPath(shape, palette.color(QPalette::Base));
        if (content.content == Content::halvernService) {
            drawHalvernServiceGlyph(painter, tile, isDimmed, palette);
        } else {
            const auto colour = content.tileSymbolSecondary ? secondaryColor(palette) : tintColor(tint, palette);
            drawSymbol(painter, content.tileSymbol, colour, centred(tile, 18));
        }
        painter.strokePath(shape, QPen(withAlpha(separatorColor(palette), 0.28), 0.5));
        break;
    }
    }
    if (const auto badge = badgeSymbol(availability)) {
        // A 15-point circle in the square's lower right corner, overlapping the tile's corner; the
        // window colour behind it sets it off, and the symbol inside is 12 points.
        const QRectF circle(square.right() - 15, square.bottom() - 15, 15, 15);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette.color(QPalette::Window));
        painter.drawEllipse(circle);
        drawSymbol(painter, *badge, secondaryColor(palette), circle.adjusted(1.5, 1.5, -1.5, -1.5));
    }
    // Undoes the render hints, pen and brush set here, leaving the caller's painter as it was.
    painter.restore();
}

} // namespace halvern
