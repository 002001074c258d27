/*
 * Decodes SSID bytes as UTF-8 with a stateless decoder; any invalid sequence makes the whole
 * result nothing rather than a partly replaced string.
 */
#include "app/platform/wifi/WiFiClient.h"

#include <QStringDecoder>

namespace halvern::app {

std::optional<std::string> utf8Text(const std::vector<std::uint8_t>& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text.toStdString();
}

} // namespace halvern::app
