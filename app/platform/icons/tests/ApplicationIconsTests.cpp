/*
 * Tests reading application icons. Bundle icons in PNG, ICNS and SVG must come back scaled to the
 * requested size. Bundles whose icon is absent, escaping or unreadable must give none. Image files
 * whose headers claim sizes beyond the bounds must not be decoded. Bundles are made through
 * TestSigning with CFBundleIconFile set, real images are written with Qt's writer, and the
 * oversized PNGs are assembled by hand so their headers can claim any size.
 */
#include "app/platform/icons/ApplicationIcons.h"
#include "tests/support/Signing.h"
#include "tests/support/TemporaryRoot.h"

#include <QBuffer>
#include <QImageWriter>

#include <gtest/gtest.h>

#include <array>
#include <fstream>

namespace halvern::app {
namespace {

namespace fs = std::filesystem;
using namespace halvern::testing;

// A single-colour square, so any pixel checked after scaling must carry that colour.
QImage square(int side, QColor colour) {
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

void writeImage(const fs::path& file, const QImage& image, const char* format) {
    fs::create_directories(file.parent_path());
    QImageWriter writer(QString::fromStdString(file.string()), format);
    // An ASSERT inside a helper returns only from the helper; the failure is recorded and the
    // calling test carries on.
    ASSERT_TRUE(writer.write(image)) << writer.errorString().toStdString();
}

void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Bitwise CRC-32, which PNG chunks carry over their type and data. A correct CRC lets the reader
// get as far as the header's size.
std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xffffffff;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

std::string bigEndian(std::uint32_t value) {
    // Chunk lengths, sides and CRCs are stored with the most significant byte first.
    return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

// A PNG whose header claims a huge picture: decoding it whole would need gigabytes.
std::string craftedPng(std::uint32_t side) {
    // The CRC covers the chunk type as well as its data, so "IHDR" is part of `header`, while the
    // length of 13 counts only the data after it.
    std::string header = "IHDR" + bigEndian(side) + bigEndian(side) + std::string("\x08\x06\x00\x00\x00", 5);
    std::string png = "\x89PNG\r\n\x1a\n";
    png += bigEndian(13) + header + bigEndian(crc32(header));
    const std::string end = "IEND";
    png += bigEndian(0) + end + bigEndian(crc32(end));
    return png;
}

fs::path bundleWithIcon(const TestSigning& signing, const fs::path& folder, const std::string& name,
                        const std::string& iconFile) {
    // CFBundleIconFile reaches the info dictionary through otherTexts. The bundle identifier is
    // built from the name, so each bundle gets its own.
    BundleLayout layout{.name = name, .bundleIdentifier = "com.example." + name, .executableName = name, .otherTexts = {}, .privilegedExecutables = {}};
    layout.otherTexts["CFBundleIconFile"] = iconFile;
    return signing.makeBundle(folder, layout, std::nullopt);
}

TEST(ApplicationIcons, InstalledApplicationIconsInEachFormatComeScaled) {
    TemporaryRoot root;
    TestSigning signing(root);
    const auto png = bundleWithIcon(signing, root.path(), "Png", "Icon.png");
    writeImage(png / "Contents/Resources/Icon.png", square(300, Qt::red), "png");
    // "AppIcon" has no extension, so iconFile must add ".icns" to find the file.
    const auto icns = bundleWithIcon(signing, root.path(), "Icns", "AppIcon");
    writeImage(icns / "Contents/Resources/AppIcon.icns", square(256, Qt::blue), "icns");
    const auto svg = bundleWithIcon(signing, root.path(), "Svg", "Icon.svg");
    // A 16-pixel SVG asked for at 128 checks scaling up, while the 300-pixel PNG and 256-pixel
    // ICNS check scaling down.
    writeText(svg / "Contents/Resources/Icon.svg",
              "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'>"
              "<rect width='16' height='16' fill='#00ff00'/></svg>");

    const InstalledApplicationIcons icons;
    for (const auto& [bundle, colour] : std::array{std::pair{png, QColor(Qt::red)}, std::pair{icns, QColor(Qt::blue)},
                                                   std::pair{svg, QColor(Qt::green)}}) {
        const auto bytes = icons.pngIcon(bundle, 128);
        ASSERT_TRUE(bytes) << bundle;
        const auto image = QImage::fromData(*bytes, "png");
        EXPECT_EQ(image.size(), QSize(128, 128)) << bundle;
        // The centre pixel keeps the fill colour whatever the smoothing does at the edges.
        EXPECT_EQ(image.pixelColor(64, 64), colour) << bundle;
    }
    // The same picture gives the same bytes.
    EXPECT_EQ(icons.pngIcon(png, 128), icons.pngIcon(png, 128));
}

TEST(ApplicationIcons, BundlesWithoutAReadableIconHaveNone) {
    TemporaryRoot root;
    TestSigning signing(root);
    const InstalledApplicationIcons icons;
    EXPECT_EQ(icons.pngIcon(signing.makeBundle(root.path(), {.name = "Plain", .bundleIdentifier = "p", .executableName = "Plain", .otherTexts = {}, .privilegedExecutables = {}},
                                               std::nullopt),
                            128),
              std::nullopt);
    // "Gone.png" is named but never written, so iconFile finds neither it nor Gone.png.icns.
    EXPECT_EQ(icons.pngIcon(bundleWithIcon(signing, root.path(), "Missing", "Gone.png"), 128), std::nullopt);
    const auto escaping = bundleWithIcon(signing, root.path(), "Escaping", "../Info.plist");
    // "../Info.plist" contains a slash, so it is refused before any file is looked for.
    EXPECT_EQ(InstalledApplicationIcons::iconFile(escaping), std::nullopt);
    const auto garbage = bundleWithIcon(signing, root.path(), "Garbage", "Icon.png");
    // This file is named like a PNG but its bytes are text, so reading it fails at canRead.
    writeText(garbage / "Contents/Resources/Icon.png", "not an image");
    EXPECT_EQ(icons.pngIcon(garbage, 128), std::nullopt);
}

TEST(ApplicationIcons, HugeOrCraftedImagesAreNotDecoded) {
    TemporaryRoot root;
    // 9,000 is just above largestImageSide (8192); the other two sides are far beyond it.
    for (const std::uint32_t side : {100'000u, 9'000u, 0x7fffffffu}) {
        const auto file = root.path() / ("crafted-" + std::to_string(side) + ".png");
        writeText(file, craftedPng(side));
        EXPECT_EQ(readScaledImage(file, QSize(128, 128)), std::nullopt) << side;
    }
    // A large but sensible picture is read to the size asked for.
    const auto large = root.path() / "large.png";
    // 4000 is within largestImageSide, so the header check lets it through and it is scaled down
    // to 64.
    writeImage(large, square(4000, Qt::yellow), "png");
    const auto image = readScaledImage(large, QSize(64, 64));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(64, 64));
}

} // namespace
} // namespace halvern::app
