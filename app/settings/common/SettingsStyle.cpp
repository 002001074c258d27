/*
 * Helper functions that give the settings pages one look: phrases in the interface language,
 * plain-text wrapping labels, secondary and orange palettes, point sizes scaled from the
 * application font, tinted symbol images and padded group boxes. They keep no state of their own;
 * each call works only on the widget or values passed in.
 */
#include "app/settings/common/SettingsStyle.h"

#include "app/localization/L10n.h"
#include "app/shell/icons/SymbolImages.h"

#include <QFile>
#include <QGroupBox>
#include <QPainter>
#include <QSvgRenderer>
#include <QLabel>
#include <QVBoxLayout>

namespace halvern::settings {

QString phrase(std::string_view key) { return QString::fromStdString(L10n::text(key)); }

// The explicit length lets a string_view that is not null-terminated convert without reading past
// its end.
QString fromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QLabel* plainLabel(QWidget* parent, const QString& text) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(text);
    return label;
}

QLabel* secondaryLabel(QWidget* parent, const QString& text) {
    auto* label = plainLabel(parent, text);
    makeSecondary(label);
    return label;
}

void makeSecondary(QWidget* widget) { widget->setForegroundRole(QPalette::PlaceholderText); }

QColor orangeColour() { return QColor(0xE0, 0x7A, 0x00); }

// WindowText, ButtonText and PlaceholderText all turn orange, so labels, buttons and widgets
// already switched to the secondary role draw orange alike.
void makeOrange(QWidget* widget) {
    auto palette = widget->palette();
    const QColor orange = orangeColour();
    palette.setColor(QPalette::WindowText, orange);
    palette.setColor(QPalette::ButtonText, orange);
    palette.setColor(QPalette::PlaceholderText, orange);
    widget->setPalette(palette);
    widget->setForegroundRole(QPalette::WindowText);
}

void setTextStyle(QWidget* widget, TextStyle style, QFont::Weight weight) {
    // The application font stands for the 13-point body text.
    const double body = QFont().pointSizeF() > 0 ? QFont().pointSizeF() : 10.0;
    // pointSizeF above is -1 when the default font is sized in pixels, hence the 10-point
    // fallback; body and headline keep this starting size.
    double points = body;
    switch (style) {
    case TextStyle::caption:
        // The ratios keep the 13-point design: with a 10-point body, caption gets 10*10/13 ≈ 7.7
        // points and title2 10*17/13 ≈ 13.1.
        points = body * 10.0 / 13.0;
        break;
    case TextStyle::callout:
        points = body * 12.0 / 13.0;
        break;
    case TextStyle::body:
        break;
    case TextStyle::headline:
        // Headline changes no size and only raises a Normal weight to DemiBold; a weight asked for
        // explicitly stays.
        if (weight == QFont::Normal) {
            weight = QFont::DemiBold;
        }
        break;
    case TextStyle::title2:
        points = body * 17.0 / 13.0;
        break;
    case TextStyle::largeTitle:
        points = body * 32.0 / 13.0;
        break;
    }
    QFont font = widget->font();
    font.setPointSizeF(points);
    font.setWeight(weight);
    widget->setFont(font);
}

QImage settingsSymbol(std::string_view name, const QColor& colour, int pixels) {
    const QString path = QStringLiteral(":/halvern/settings/symbols/%1.svg").arg(fromUtf8(name));
    // The app-wide symbol drawing is used when the resources hold no SVG of that name.
    if (!QFile::exists(path)) {
        return symbolImage(name, colour, pixels, false);
    }
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    QSvgRenderer(path).render(&painter);
    // The drawing's shape in the colour asked for.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), colour);
    return image;
}

QIcon settingsSymbolIcon(std::string_view name, const QColor& colour, int points) {
    QIcon icon;
    // Adds a 1x and a 2x pixmap, each marked with its ratio, so QIcon can pick the sharper one on
    // dense screens; 16 points gives 16 and 32 pixel images.
    for (const int scale : {1, 2}) {
        auto image = settingsSymbol(name, colour, points * scale);
        image.setDevicePixelRatio(scale);
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

QGroupBox* groupBox(QWidget* parent, const QString& title, int spacing, int padding) {
    auto* box = new QGroupBox(title, parent);
    auto* layout = new QVBoxLayout(box);
    layout->setSpacing(spacing);
    // The 6 extra points keep the contents clear of the frame: with the default padding of 4, each
    // margin is 10.
    layout->setContentsMargins(padding + 6, padding + 6, padding + 6, padding + 6);
    return box;
}

QBoxLayout* boxLayout(QGroupBox* box) { return static_cast<QBoxLayout*>(box->layout()); }

} // namespace halvern::settings
