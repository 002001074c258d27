/*
 * Draws one row of the busiest-process list and the small icon tile it starts with.
 * LiveProcessIcon::picture asks an AppGlyph for the application's picture and gives a null image
 * otherwise, and paint draws either that picture fitted into the tile or the process symbol.
 * LiveProcessRow keeps the latest LiveProcessSummary in `shown`; setRow replaces it, renews the
 * accessible name and schedules a repaint, and paintEvent reads it afresh together with the `now`
 * clock. The texts it paints come from the same accessor methods that build the accessible name.
 */
#include "app/live-monitor/views/LiveProcessRow.h"

#include "app/catalogue/ApplicationDisplayName.h"
#include "app/live-monitor/model/LiveRateText.h"
#include "app/live-monitor/views/LiveMonitorStyle.h"
#include "app/localization/L10n.h"
#include "app/shell/icons/AppGlyph.h"
#include "app/shell/icons/SymbolImages.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include <cmath>
#include <limits>

namespace halvern {
namespace {

using namespace LiveMonitorStyle;

// Width kept at the right edge for the byte total; the name gets what remains of its line, less a
// 4-point gap.
constexpr double bytesColumnWidth = 56;

// Scales the image to the largest size that fits `frame` without distortion and centres it there.
// Example: a 64×32 image in an 18×18 frame becomes 18×9, placed 4.5 below the frame's top.
void drawFitted(QPainter& painter, const QImage& image, const QRectF& frame) {
    if (image.isNull()) {
        return;
    }
    auto size = QSizeF(image.size());
    size.scale(frame.size(), Qt::KeepAspectRatio);
    const QRectF target(frame.center().x() - size.width() / 2, frame.center().y() - size.height() / 2, size.width(),
                        size.height());
    painter.drawImage(target, image);
}

} // namespace

QImage LiveProcessIcon::picture(const LiveProcessRate& process) {
    // A process with no application path, or an empty one, has no picture, so paint falls back to
    // its symbol.
    if (!process.applicationPath || process.applicationPath->empty()) {
        return {};
    }
    // The glyph resolves a bundle to the icon it declares and keeps what it read.
    AppGlyph glyph;
    glyph.symbol = process.symbol;
    glyph.applicationPath = process.applicationPath;
    const auto presentation = glyph.presentation();
    // A presentation that is neither a picture nor a picture on a tile counts as no picture.
    return presentation.content == AppGlyph::Content::picture || presentation.content == AppGlyph::Content::pictureOnTile
               ? presentation.picture
               : QImage();
}

void LiveProcessIcon::paint(QPainter& painter, QPointF origin, const LiveProcessRate& process, const QPalette& palette) {
    // The save and restore pair leaves the caller's pen, brush and render hints as they were.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF frame(origin, QSizeF(side, side));
    painter.setPen(Qt::NoPen);
    // The tile is the primary colour at 6 % opacity, with corners of radius 5.
    painter.setBrush(primary(palette, 0.06));
    painter.drawRoundedRect(frame, 5, 5);
    if (const auto image = picture(process); !image.isNull()) {
        drawFitted(painter, image, frame.adjusted(1, 1, -1, -1));
    } else {
        // The symbol is requested at 24 pixels and drawn into a 12-point square centred on the
        // tile.
        const int pixels = 12;
        const auto symbol = symbolImage(process.symbol, secondary(palette), pixels * 2);
        painter.drawImage(QRectF(frame.center().x() - pixels / 2.0, frame.center().y() - pixels / 2.0, pixels, pixels),
                          symbol);
    }
    painter.restore();
}

LiveProcessRow::LiveProcessRow(LiveProcessSummary row, std::function<double()> now, QWidget* parent)
    : QWidget(parent), shown(std::move(row)), now(std::move(now)) {
    // A fixed height with an expanding width lets the list stack the rows and stretch each one to
    // the column.
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(accessibilityText());
}

void LiveProcessRow::setRow(LiveProcessSummary row) {
    shown = std::move(row);
    setAccessibleName(accessibilityText());
    update();
}

QSize LiveProcessRow::sizeHint() const {
    return {272, height};
}

QString LiveProcessRow::displayName() const {
    return qt(ApplicationDisplayName::displayName(shown.process.name, shown.process.applicationPath, L10n::currentLanguage()));
}

QString LiveProcessRow::bytesText() const {
    return qt(formatLiveBytes(shown.periodTotalBytes));
}

// Truncates toward zero, so now 1000.7 and lastActive 990.2 give 10. Anything below 1, including
// negative gaps and NaN (which fails the comparison), becomes 1. Values from 9.2e18 upward clamp
// to the int64 maximum, because converting a double beyond that range is undefined.
std::int64_t LiveProcessRow::idleSeconds() const {
    const double idle = std::trunc(now() - shown.lastActive);
    if (!(idle >= 1)) {
        return 1;
    }
    return idle >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(idle);
}

QString LiveProcessRow::detailText() const {
    if (shown.isActive) {
        return qt(L10n::text("↓ {0}  ↑ {1}", {formatLiveRate(shown.inboundPerSecond), formatLiveRate(shown.outboundPerSecond)}));
    }
    L10n::Phrase phrase;
    // An idle row builds its text from two literals with the idle seconds between them.
    phrase.appendLiteral("Idle · ").appendLocalizedArgument(idleSeconds()).appendLiteral("s ago");
    return qt(phrase.text());
}

QString LiveProcessRow::accessibilityText() const {
    const auto name = displayName().toStdString();
    const auto bytes = formatLiveBytes(shown.periodTotalBytes);
    if (shown.isActive) {
        return qt(L10n::text("{0}, {1} in the last minute. Incoming {2}, outgoing {3}.",
                             {name, bytes, formatLiveRate(shown.inboundPerSecond), formatLiveRate(shown.outboundPerSecond)}));
    }
    // The idle figure here comes from std::to_string, not from the phrase formatting that
    // detailText uses.
    return qt(L10n::text("{0}, {1} in the last minute. Idle for {2} seconds.", {name, bytes, std::to_string(idleSeconds())}));
}

void LiveProcessRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto& palette = this->palette();
    // The 20-point icon sits 3 points from the top of the 26-point row.
    const double top = (height - LiveProcessIcon::side) / 2;
    LiveProcessIcon::paint(painter, QPointF(0, top), shown.process, palette);

    const double left = LiveProcessIcon::side + 8;
    const double right = width();
    const auto nameFont = LiveMonitorStyle::font(11, QFont::Medium);
    const auto bytesFont = LiveMonitorStyle::font(9, QFont::Medium, true);
    const auto detailFont = LiveMonitorStyle::font(9, shown.isActive ? QFont::Normal : QFont::Medium, true);
    const QFontMetricsF nameMetrics(nameFont);
    const QFontMetricsF detailMetrics(detailFont);
    const double lineHeight = nameMetrics.height();
    const double detailHeight = detailMetrics.height();
    // The name line, a 2-point gap and the detail line form one block centred vertically. Example:
    // line heights 13 and 11 give blockTop (26 − 13 − 2 − 11) / 2 = 0.
    const double blockTop = (height - lineHeight - 2 - detailHeight) / 2;

    const QRectF bytesRect(right - bytesColumnWidth, blockTop, bytesColumnWidth, lineHeight);
    painter.setFont(bytesFont);
    // Idle rows are dimmer: the bytes use 0.46 instead of 0.56 and the name 0.66 instead of 0.82.
    painter.setPen(primary(palette, shown.isActive ? 0.56 : 0.46));
    painter.drawText(bytesRect, Qt::AlignRight | Qt::AlignVCenter, bytesText());

    // The name is plain text from the system: drawn as it is, shortened at the end when long.
    const double nameWidth = std::max(0.0, bytesRect.left() - 4 - left);
    painter.setFont(nameFont);
    painter.setPen(primary(palette, shown.isActive ? 0.82 : 0.66));
    painter.drawText(QRectF(left, blockTop, nameWidth, lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     nameMetrics.elidedText(displayName(), Qt::ElideRight, nameWidth));

    painter.setFont(detailFont);
    painter.setPen(secondary(palette));
    // The detail line runs under the byte column as well, out to the right edge: 272 − 28 = 244 in
    // a 272-wide row.
    const double detailWidth = std::max(0.0, right - left);
    painter.drawText(QRectF(left, blockTop + lineHeight + 2, detailWidth, detailHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     detailMetrics.elidedText(detailText(), Qt::ElideRight, detailWidth));
}

} // namespace halvern
