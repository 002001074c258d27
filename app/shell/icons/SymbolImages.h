#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

#include <optional>
#include <string_view>

class QPalette;

namespace halvern {

// The system symbols the rows and views name, drawn on this desktop: the icon theme's one-colour
// ("-symbolic") icon that stands for the symbol, else the app's own drawing of it, else the plain
// application drawing; always in the colour asked for. GUI thread.

// The icon-theme name that stands for a symbol, if it has one.
std::optional<QString> themeNameForSymbol(std::string_view symbol);
// The app's own drawing of a symbol (a resource path), if it has one.
std::optional<QString> fallbackDrawingForSymbol(std::string_view symbol);

// The symbol in `colour`, `pixels` wide and high. `useTheme` false takes the app's own drawings
// only (tests and screenshots that must not depend on the desktop's theme).
QImage symbolImage(std::string_view symbol, const QColor& colour, int pixels, bool useTheme = true);
QIcon symbolIcon(std::string_view symbol, const QColor& colour, int points);

// A row's tint: one of the platform colour names (orange, indigo, blue, red, cyan, black, pink,
// green, brown, yellow, purple, gray, secondary, clear, accent) or #rrggbb; the accent colour for
// anything else.
QColor tintColor(std::string_view tint, const QPalette& palette);

// The secondary text colour of a palette.
QColor secondaryColor(const QPalette& palette);

} // namespace halvern
