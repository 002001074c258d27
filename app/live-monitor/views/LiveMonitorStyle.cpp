/*
 * Maps the live monitor's colour roles and tints to concrete colours, builds its fonts and
 * plain-text labels, and converts strings for Qt. Colours taken from the palette follow the
 * widget's light or dark palette, while orange, green, red and amber are fixed values.
 */
#include "app/live-monitor/views/LiveMonitorStyle.h"

#include "app/shell/icons/SymbolImages.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPalette>

namespace halvern::LiveMonitorStyle {

QColor primary(const QPalette& palette, double opacity) {
    // An opacity of 0.65 gives the window text's hue at 65% alpha.
    auto colour = palette.color(QPalette::WindowText);
    colour.setAlphaF(static_cast<float>(opacity));
    return colour;
}

QColor accent(const QPalette& palette) {
    return palette.color(QPalette::Highlight);
}

QColor secondary(const QPalette& palette) {
    return secondaryColor(palette);
}

QColor orange() {
    return QColor(255, 149, 0);
}

QColor green() {
    return QColor(52, 199, 89);
}

QColor red() {
    return QColor(255, 59, 48);
}

QColor amber() {
    return QColor::fromRgbF(0.94f, 0.62f, 0.03f);
}

QColor tint(LiveStatusTint tint, const QPalette& palette) {
    switch (tint) {
    case LiveStatusTint::green:
        return green();
    case LiveStatusTint::amber:
        return amber();
    case LiveStatusTint::red:
        return red();
    case LiveStatusTint::orange:
        return orange();
    case LiveStatusTint::secondary:
        return secondary(palette);
    case LiveStatusTint::accent:
        return accent(palette);
    }
    // Reached only for a value outside the listed tints, which falls back to the secondary colour.
    return secondary(palette);
}

QFont font(double pixels, QFont::Weight weight, bool monospacedDigits) {
    // Monospaced digits come from the system's fixed-pitch font, so every character takes equal
    // width, not only figures.
    QFont result = monospacedDigits ? QFontDatabase::systemFont(QFontDatabase::FixedFont)
                                    : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // Rounded to the nearest whole pixel: 10.5 becomes 11, and 10.4 becomes 10.
    result.setPixelSize(static_cast<int>(pixels + 0.5));
    result.setWeight(weight);
    return result;
}

QLabel* plainLabel(QWidget* parent, const QFont& font) {
    auto* label = new QLabel(parent);
    // Plain text keeps strings from anywhere from being read as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(false);
    label->setFont(font);
    return label;
}

void setLabelColour(QLabel& label, const QColor& colour) {
    // Edits a copy of the label's palette and sets it back, changing only the window-text role.
    auto palette = label.palette();
    palette.setColor(QPalette::WindowText, colour);
    label.setPalette(palette);
}

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace halvern::LiveMonitorStyle
