#pragma once

#include "app/catalogue/MonitoredApplication.h"

#include <QImage>
#include <QRectF>

#include <optional>
#include <string>

class QPainter;
class QPalette;

namespace halvern {

// The icon of an application or a system service, as the rows and the details page draw it in a
// 38-point square: nothing, a picture (built-in artwork, an icon file, the bundle's icon, or the
// history's cached icon), the cloud-sync picture, or a symbol on a rounded tile; faded for blocked
// applications, with a small badge in the lower right corner when its presence is unusual.
struct AppGlyph {
    static constexpr double side = 38;
    static constexpr double tileSide = 34;

    std::string symbol;
    std::string tint;
    std::optional<std::string> applicationPath;
    ApplicationIconKind iconKind = ApplicationIconKind::application;
    bool isDimmed = false;
    ApplicationAvailability availability = ApplicationAvailability::unknown;
    std::optional<std::string> cachedIconPath;

    static AppGlyph of(const MonitoredApplication& application, bool isDimmed);

    enum class Content { empty, picture, pictureOnTile, cloudSync, symbolTile, halvernService };
    // What the glyph draws, and the picture when it draws one (normalised).
    struct Presentation {
        Content content = Content::empty;
        QImage picture;
        // The symbol on the tile, and whether it is in the secondary colour instead of the tint.
        std::string tileSymbol;
        bool tileSymbolSecondary = false;
    };
    Presentation presentation() const;

    // The badge's symbol for the availability; none for unknown and available.
    static std::optional<std::string> badgeSymbol(ApplicationAvailability availability);

    // Draws into the 38-point square whose top-left corner is `origin`.
    void paint(QPainter& painter, QPointF origin, const QPalette& palette) const;

    // Whether the app's own drawings are used instead of the desktop's icon theme (screenshots and
    // tests, which must not depend on the machine).
    static void setUsesIconTheme(bool use);
};

// The picture a glyph would show, read as the glyph reads it: the artwork of a built-in address, an
// .icns or .png file, the icon of a bundle or any other file, else the cached icon file. None when
// nothing gives a picture.
std::optional<QImage> loadGlyphPicture(const std::optional<std::string>& applicationPath,
                                       const std::optional<std::string>& cachedIconPath);

} // namespace halvern
