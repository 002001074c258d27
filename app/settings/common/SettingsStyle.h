#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QString>

#include <string_view>

class QBoxLayout;
class QGroupBox;
class QLabel;
class QWidget;

// The look shared by the settings pages: phrases in the interface language, plain-text labels (the
// pages show names from outside: profiles, networks, applications), the muted secondary colour and
// the font sizes of the pages' text styles. GUI thread.
namespace halvern::settings {

// The phrase looked up and formatted with no arguments.
QString phrase(std::string_view key);
QString fromUtf8(std::string_view text);

// A word-wrapping label that never interprets its text as markup.
QLabel* plainLabel(QWidget* parent, const QString& text = {});
// The same in the secondary colour.
QLabel* secondaryLabel(QWidget* parent, const QString& text = {});
void makeSecondary(QWidget* widget);
void makeOrange(QWidget* widget);
QColor orangeColour();

// Text styles relative to the body font (13 points on the desktop the pages were drawn for).
enum class TextStyle { caption, callout, body, headline, title2, largeTitle };
void setTextStyle(QWidget* widget, TextStyle style, QFont::Weight weight = QFont::Normal);

// A symbol of the settings drawn in `colour`: the settings' own drawing when there is one, else the
// app's symbol drawing (without the desktop's theme, so that it looks the same everywhere).
QImage settingsSymbol(std::string_view name, const QColor& colour, int pixels);
QIcon settingsSymbolIcon(std::string_view name, const QColor& colour, int points);

// A framed box with an optional title and a vertical layout inside, padded `padding` points.
QGroupBox* groupBox(QWidget* parent, const QString& title, int spacing, int padding = 4);
QBoxLayout* boxLayout(QGroupBox* box);

} // namespace halvern::settings
