/*
 * Draws the system symbols the rows name by looking each one up in a small tab-separated table
 * built into the app, which gives an icon-theme name and, optionally, the app's own drawing.
 * `symbolImage` tries the theme icon first, then the table's drawing, then the plain application
 * drawing, and recolours whichever it gets. `symbolIcon` wraps that at two scales. `tintColor` and
 * `secondaryColor` turn a row's tint word into the colour those images are drawn in.
 */
#include "app/shell/icons/SymbolImages.h"

#include "app/shell/icons/Artwork.h"

#include <QFile>
#include <QPainter>
#include <QPalette>

#include <map>
#include <string>

namespace halvern::embedded {
// The text of the symbol table that `symbolTable` parses: one symbol per line, with tab-separated
// fields.
extern const std::string_view symbolNames;
}

namespace halvern {
namespace {

// One table row: the theme icon name, and the resource path of the app's own drawing, or none when
// the row's drawing field is "-".
struct SymbolEntry {
    QString themeName;
    std::optional<QString> drawing;
};

// The table of SymbolNames.tsv, read once.
const std::map<std::string, SymbolEntry, std::less<>>& symbolTable() {
    // Built on first use and kept for the life of the process; C++ runs a function-local static's
    // initialiser only once.
    static const auto table = [] {
        std::map<std::string, SymbolEntry, std::less<>> entries;
        std::string_view rest = embedded::symbolNames;
        while (!rest.empty()) {
            // A last line without a newline still counts: `find` gives npos, `substr(0, npos)`
            // takes the rest, and `rest` becomes empty, which ends the loop.
            const auto end = rest.find('\n');
            const auto line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (line.empty() || line.front() == '#') {
                continue;
            }
            const auto first = line.find('\t');
            const auto second = line.find('\t', first + 1);
            // Lines with fewer than two tabs are dropped. With "a\tb\tc", the key is "a", the
            // theme name "b" and the drawing ":/halvern/symbols/c.svg"; anything after a third tab
            // stays part of the drawing name.
            if (first == std::string_view::npos || second == std::string_view::npos) {
                continue;
            }
            const auto drawing = line.substr(second + 1);
            // `emplace` does not overwrite, so when a symbol appears twice, the first line wins.
            entries.emplace(std::string(line.substr(0, first)),
                            SymbolEntry{QString::fromUtf8(line.substr(first + 1, second - first - 1)),
                                        drawing == "-" ? std::nullopt
                                                       : std::optional(QStringLiteral(":/halvern/symbols/%1.svg")
                                                                           .arg(QString::fromUtf8(drawing)))});
        }
        return entries;
    }();
    return table;
}

const QString plainApplicationDrawing = QStringLiteral(":/halvern/symbols/app.svg");

// SourceIn keeps the picture's alpha and replaces its colour. The result's alpha is the picture's
// alpha times the colour's alpha, so a 0.55-alpha colour fades the whole shape.
QImage tinted(QImage image, const QColor& colour) {
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), colour);
    return image;
}

} // namespace

std::optional<QString> themeNameForSymbol(std::string_view symbol) {
    const auto found = symbolTable().find(symbol);
    if (found == symbolTable().end()) {
        return std::nullopt;
    }
    return found->second.themeName;
}

std::optional<QString> fallbackDrawingForSymbol(std::string_view symbol) {
    const auto found = symbolTable().find(symbol);
    if (found == symbolTable().end()) {
        return std::nullopt;
    }
    return found->second.drawing;
}

QImage symbolImage(std::string_view symbol, const QColor& colour, int pixels, bool useTheme) {
    if (useTheme) {
        // The name must exist in the current theme; otherwise, or when the theme icon renders to
        // nothing, the code goes on to the app's own drawings.
        if (const auto name = themeNameForSymbol(symbol); name && QIcon::hasThemeIcon(*name)) {
            const auto image = QIcon::fromTheme(*name).pixmap(QSize(pixels, pixels)).toImage();
            if (!image.isNull()) {
                return tinted(image.convertToFormat(QImage::Format_ARGB32_Premultiplied), colour);
            }
        }
    }
    // Unknown symbols and symbols whose drawing field is "-" both get the plain application
    // drawing.
    const auto drawing = fallbackDrawingForSymbol(symbol).value_or(plainApplicationDrawing);
    // If the table's drawing does not render, the plain application drawing is tried once more,
    // and a null image is returned only when that fails too.
    if (auto image = templateImage(drawing, colour, QSize(pixels, pixels))) {
        return *image;
    }
    return templateImage(plainApplicationDrawing, colour, QSize(pixels, pixels)).value_or(QImage());
}

QIcon symbolIcon(std::string_view symbol, const QColor& colour, int points) {
    QIcon icon;
    // Builds a 1x and a 2x image, e.g. 26 points gives 26- and 52-pixel images. The device pixel
    // ratio gives both the same logical size, so the icon picks the sharper one on high-density
    // screens.
    for (const int scale : {1, 2}) {
        auto image = symbolImage(symbol, colour, points * scale);
        image.setDevicePixelRatio(scale);
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

QColor secondaryColor(const QPalette& palette) {
    auto colour = palette.color(QPalette::WindowText);
    colour.setAlphaF(0.55f);
    return colour;
}

QColor tintColor(std::string_view tint, const QPalette& palette) {
    static const std::map<std::string, QColor, std::less<>> named = {
        {"orange", QColor(0xff, 0x95, 0x00)}, {"indigo", QColor(0x58, 0x56, 0xd6)},
        {"blue", QColor(0x00, 0x7a, 0xff)},   {"red", QColor(0xff, 0x3b, 0x30)},
        {"cyan", QColor(0x32, 0xad, 0xe6)},   {"black", QColor(0x1c, 0x1c, 0x1e)},
        {"pink", QColor(0xff, 0x2d, 0x55)},   {"green", QColor(0x34, 0xc7, 0x59)},
        {"brown", QColor(0xa2, 0x84, 0x5e)},  {"yellow", QColor(0xff, 0xcc, 0x00)},
        {"purple", QColor(0xaf, 0x52, 0xde)}, {"gray", QColor(0x8e, 0x8e, 0x93)},
    };
    // Named colours are looked up first, so "secondary", "clear" and hex values are only tried for
    // names outside the table.
    if (const auto found = named.find(tint); found != named.end()) {
        // Black would vanish on a dark panel: it takes the text colour there.
        if (tint == "black") {
            return palette.color(QPalette::WindowText);
        }
        return found->second;
    }
    if (tint == "secondary") {
        return secondaryColor(palette);
    }
    if (tint == "clear") {
        return Qt::transparent;
    }
    // Only the seven-character #rrggbb form is accepted: "#40c8e" or a three-digit form falls
    // through to the accent colour, as does any seven characters that QColor can't parse.
    if (tint.size() == 7 && tint.front() == '#') {
        const QColor colour(QString::fromLatin1(tint.data(), int(tint.size())));
        if (colour.isValid()) {
            return colour;
        }
    }
    // Everything else, including "accent" and an empty tint, takes the palette's Highlight colour.
    return palette.color(QPalette::Highlight);
}

} // namespace halvern
