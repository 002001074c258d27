#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QSize>
#include <QString>

#include <optional>
#include <string_view>

namespace halvern {

// The app's own pictures, drawn for it as SVG and kept in its resources: the built-in process icons,
// the cloud-sync picture and the two status images. GUI thread (Qt's SVG renderer).

// Whether the resources hold a picture of this name.
bool hasArtwork(const QString& name);

// The picture rendered at `pixels`; none when there is no such picture.
std::optional<QImage> artworkImage(const QString& name, QSize pixels);

// A one-colour picture (a status image or a symbol drawing) rendered at `pixels` in `colour`.
std::optional<QImage> templateImage(const QString& name, const QColor& colour, QSize pixels);

// The picture a built-in artwork address halvern-icon://<name> names (exact, case-sensitive), and
// whether a text is such an address at all.
std::optional<QString> artworkNameForAddress(std::string_view address);
bool isArtworkAddress(std::string_view text);

// The status item's two pictures, and the image the status item shows for one of them: 26.8 x 18
// points in the colour that stands out on the tray (light on a dark desktop, dark on a light one);
// none when the resources lack it.
inline constexpr const char* restrictedTrafficStatusImage = "RestrictedTrafficStatus";
inline constexpr const char* fullAccessStatusImage = "FullAccessStatus";
std::optional<QIcon> statusItemImage(const QString& name, double width, double height);

} // namespace halvern
