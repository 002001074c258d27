#include "app/shell/icons/Artwork.h"

#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

#include <cmath>

namespace halvern {
namespace {

QString resourcePath(const QString& name) {
    return QStringLiteral(":/halvern/artwork/%1.svg").arg(name);
}

// An empty size or a missing file gives none; the renderer fills the whole image, so an SVG is
// stretched to the size asked for.
std::optional<QImage> render(const QString& path, QSize pixels) {
    if (pixels.isEmpty() || !QFile::exists(path)) {
        return std::nullopt;
    }
    QSvgRenderer renderer(path);
    if (!renderer.isValid()) {
        return std::nullopt;
    }
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    return image;
}

constexpr std::string_view artworkScheme = "halvern-icon://";

struct AddressedArtwork {
    std::string_view address;
    const char* image;
};

// The pictures of the built-in rows' artwork addresses.
constexpr AddressedArtwork addressedArtwork[] = {
    {"unidentified-traffic", "UnidentifiedTrafficProcessIcon"},
    {"icloud", "iCloudProcessIcon"},
    {"contacts", "ContactsProcessIcon"},
    {"calendar", "CalendarProcessIcon"},
    {"apple-id", "AppleIDProcessIcon"},
    {"system-services", "SystemServicesProcessIcon"},
    {"push-notifications", "PushNotificationsProcessIcon"},
    {"dns-bonjour", "DNSBonjourProcessIcon"},
    {"wifi", "WiFiProcessIcon"},
    {"curl", "CurlProcessIcon"},
    {"family-sharing", "FamilySharingProcessIcon"},
    {"software-update", "SoftwareUpdateProcessIcon"},
    {"connected-devices", "ConnectedDevicesProcessIcon"},
    {"remote-access-ssh", "RemoteAccessSSHProcessIcon"},
    {"apple-intelligence", "AppleIntelligenceProcessIcon"},
    {"apple-media-purchases", "AppleMediaPurchasesProcessIcon"},
    {"network-shares-continuity", "NetworkSharesContinuityProcessIcon"},
};

} // namespace

bool hasArtwork(const QString& name) {
    return !name.isEmpty() && QFile::exists(resourcePath(name));
}

std::optional<QImage> artworkImage(const QString& name, QSize pixels) {
    if (name.isEmpty()) {
        return std::nullopt;
    }
    return render(resourcePath(name), pixels);
}

std::optional<QImage> templateImage(const QString& name, const QColor& colour, QSize pixels) {
    // A name starting with ':' is taken as a full resource path, anything else as an artwork name.
    auto image = name.startsWith(QLatin1Char(':')) ? render(name, pixels) : artworkImage(name, pixels);
    if (!image) {
        return std::nullopt;
    }
    // Keep the drawing's shape (its alpha) and paint it all in one colour.
    QPainter painter(&*image);
    // SourceIn keeps each pixel's alpha and replaces its colour with the fill.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image->rect(), colour);
    return image;
}

bool isArtworkAddress(std::string_view text) {
    return text.starts_with(artworkScheme);
}

std::optional<QString> artworkNameForAddress(std::string_view address) {
    if (!isArtworkAddress(address)) {
        return std::nullopt;
    }
    const auto name = address.substr(artworkScheme.size());
    for (const auto& entry : addressedArtwork) {
        if (entry.address == name) {
            return QString::fromLatin1(entry.image);
        }
    }
    return std::nullopt;
}

std::optional<QIcon> statusItemImage(const QString& name, double width, double height) {
    if (!hasArtwork(name)) {
        return std::nullopt;
    }
    // Trays take the desktop's colours: a dark window colour means a dark bar.
    const bool darkDesktop = QGuiApplication::palette().color(QPalette::Window).lightnessF() < 0.5;
    const QColor colour = darkDesktop ? QColor(Qt::white) : QColor(0x20, 0x20, 0x20);
    QIcon icon;
    for (const int scale : {1, 2}) {
        // Sizes are rounded up at each scale: a width of 22.5 asks for 23 pixels at 1 and 45 at 2.
        const QSize pixels(int(std::ceil(width * scale)), int(std::ceil(height * scale)));
        if (auto image = templateImage(name, colour, pixels)) {
            image->setDevicePixelRatio(scale);
            icon.addPixmap(QPixmap::fromImage(*image));
        }
    }
    // The icon can be empty when both renders fail, even though the artwork exists.
    return icon;
}

} // namespace halvern
