/*
 * Tests for the icon code, run against the built-in resources and small generated images. They
 * check that every artwork address and every SVG drawing renders something opaque, that the symbol
 * table falls back to the plain application drawing in the requested colour, and how tint names
 * map to colours. They also check that the art normaliser crops transparent margins and caches by
 * key, and how an `AppGlyph` chooses its presentation from its path, kind, availability and cached
 * icon. `opaqueBox` and `square` are the shared helpers: one measures the visible part of an
 * image, the other makes test images with a known visible part.
 */
#include "app/shell/icons/AppGlyph.h"
#include "app/shell/icons/AppIconArtNormalizer.h"
#include "app/shell/icons/Artwork.h"
#include "app/shell/icons/SymbolImages.h"

#include <QApplication>
#include <QDirIterator>
#include <QPainter>
#include <QPalette>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace halvern {
namespace {

// The box of the pixels with alpha above the normaliser's threshold.
QRect opaqueBox(const QImage& image) {
    QRect box;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Uses the normaliser's own threshold, so a faint pixel the normaliser would ignore
            // also leaves the box empty here.
            if (qAlpha(image.pixel(x, y)) > AppIconArtNormalizer::alphaThreshold) {
                box = box.united(QRect(x, y, 1, 1));
            }
        }
    }
    return box;
}

// Builds a glyph with only the fields the presentation tests vary; the rest keep `AppGlyph`'s
// defaults.
AppGlyph glyphOf(std::string symbol, std::string tint, std::optional<std::string> path, ApplicationIconKind kind,
                 bool dimmed = false, ApplicationAvailability availability = ApplicationAvailability::unknown,
                 std::optional<std::string> cached = std::nullopt) {
    AppGlyph glyph;
    glyph.symbol = std::move(symbol);
    glyph.tint = std::move(tint);
    glyph.applicationPath = std::move(path);
    glyph.iconKind = kind;
    glyph.isDimmed = dimmed;
    glyph.availability = availability;
    glyph.cachedIconPath = std::move(cached);
    return glyph;
}

// A transparent square with one red, fully opaque rectangle. An empty `opaque` leaves the whole
// image transparent, which the normaliser test uses.
QImage square(int side, const QRect& opaque) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter(&image).fillRect(opaque, Qt::red);
    return image;
}

TEST(ArtworkTest, EveryArtworkAddressAndStatusImageHasADrawing) {
    for (const char* address :
         {"unidentified-traffic", "icloud", "contacts", "calendar", "apple-id", "system-services", "push-notifications",
          "dns-bonjour", "wifi", "curl", "family-sharing", "software-update", "connected-devices", "remote-access-ssh",
          "apple-intelligence", "apple-media-purchases", "network-shares-continuity"}) {
        // Each bare name is turned into the full address form before lookup, so this checks the
        // address parsing and the drawing together.
        const auto name = artworkNameForAddress(std::string("halvern-icon://") + address);
        ASSERT_TRUE(name.has_value()) << address;
        const auto image = artworkImage(*name, QSize(64, 64));
        ASSERT_TRUE(image.has_value()) << address;
        EXPECT_FALSE(opaqueBox(*image).isEmpty()) << address;
    }
    // Lookup is case-sensitive, and a plain file path is not an address, so both give nothing.
    EXPECT_EQ(artworkNameForAddress("halvern-icon://WiFi"), std::nullopt);
    EXPECT_EQ(artworkNameForAddress("/Applications/wifi"), std::nullopt);
    EXPECT_TRUE(hasArtwork(QStringLiteral("CloudSync")));
    for (const char* status : {restrictedTrafficStatusImage, fullAccessStatusImage}) {
        // The size the status item asks for (26.8 by 18 points); an unknown name must give none
        // rather than an empty icon.
        const auto icon = statusItemImage(QString::fromLatin1(status), 26.8, 18);
        ASSERT_TRUE(icon.has_value()) << status;
        EXPECT_FALSE(icon->isNull()) << status;
    }
    EXPECT_EQ(statusItemImage(QStringLiteral("NoSuchStatus"), 26.8, 18), std::nullopt);
}

TEST(ArtworkTest, EveryDrawingInTheResourcesRenders) {
    int drawings = 0;
    // Walks the whole resource tree, so a drawing added to the resources is covered without being
    // listed here.
    for (QDirIterator files(QStringLiteral(":/halvern"), QDirIterator::Subdirectories); files.hasNext();) {
        const auto file = files.next();
        if (!file.endsWith(QStringLiteral(".svg"))) {
            continue;
        }
        ++drawings;
        const auto image = templateImage(file, Qt::black, QSize(32, 32));
        ASSERT_TRUE(image.has_value()) << file.toStdString();
        EXPECT_FALSE(opaqueBox(*image).isEmpty()) << file.toStdString();
    }
    // Fails if the walk found almost nothing, which would otherwise let the loop above pass
    // vacuously when the resources are missing.
    EXPECT_GT(drawings, 20);
}

TEST(SymbolImagesTest, EverySymbolHasAThemeNameAndItsOwnDrawingsExist) {
    for (const char* symbol : {"app", "xmark", "questionmark.circle.fill", "minus.circle.fill",
                               "exclamationmark.circle.fill", "shield.lefthalf.filled", "externaldrive.fill"}) {
        const auto drawing = fallbackDrawingForSymbol(symbol);
        ASSERT_TRUE(drawing.has_value()) << symbol;
        EXPECT_TRUE(templateImage(*drawing, Qt::black, QSize(24, 24)).has_value()) << symbol;
    }
    EXPECT_EQ(themeNameForSymbol("paperplane.fill"), QStringLiteral("mail-send-symbolic"));
    // A symbol the table does not know is drawn as a plain application, in the colour asked for.
    const auto unknown = symbolImage("no.such.symbol", QColor(0, 0, 255), 24, false);
    ASSERT_FALSE(unknown.isNull());
    // Finds the most opaque pixel. Antialiased edges have partial alpha, so only a fully opaque
    // pixel shows the requested colour exactly.
    QRgb strongest = 0;
    for (int y = 0; y < unknown.height(); ++y) {
        for (int x = 0; x < unknown.width(); ++x) {
            if (qAlpha(unknown.pixel(x, y)) > qAlpha(strongest)) {
                strongest = unknown.pixel(x, y);
            }
        }
    }
    EXPECT_EQ(qAlpha(strongest), 255);
    // QColor built from a QRgb ignores the alpha, so this compares only red, green and blue.
    EXPECT_EQ(QColor(strongest), QColor(0, 0, 255));
}

TEST(SymbolImagesTest, TintsAreThePlatformColoursOrHexOrTheAccent) {
    QPalette palette;
    palette.setColor(QPalette::Highlight, QColor(1, 2, 3));
    EXPECT_EQ(tintColor("orange", palette), QColor(0xff, 0x95, 0x00));
    EXPECT_EQ(tintColor("#40c8e0", palette), QColor(0x40, 0xc8, 0xe0));
    EXPECT_EQ(tintColor("accent", palette), QColor(1, 2, 3));
    // Six characters after nothing but a '#' fail the seven-character check and fall to the
    // palette's Highlight, set to (1, 2, 3) above.
    EXPECT_EQ(tintColor("#40c8e", palette), QColor(1, 2, 3));
    EXPECT_EQ(tintColor("clear", palette).alpha(), 0);
}

TEST(AppIconArtNormalizerTest, CropsTheTransparentMarginToTheOpaquePartPlusOnePixel) {
    // A 256-pixel picture whose opaque part is 100..155: cropped to 99..156.
    const auto cropped = AppIconArtNormalizer::normalized(square(256, QRect(100, 100, 56, 56)));
    EXPECT_EQ(cropped.size(), QSize(58, 58));
    // Fully transparent, or opaque to within a pixel of every edge: returned as it is.
    const auto empty = square(64, QRect());
    EXPECT_EQ(AppIconArtNormalizer::normalized(empty), empty);
    const auto full = square(256, QRect(1, 1, 254, 254));
    EXPECT_EQ(AppIconArtNormalizer::normalized(full), full);

    // The cache answers by key: the first result stays.
    auto& normalizer = AppIconArtNormalizer::shared();
    // The same key with a different picture: the test expects the cached result of the first call,
    // not a new crop of the fully opaque picture.
    const auto first = normalizer.normalize(square(256, QRect(100, 100, 56, 56)), QStringLiteral("test.key"));
    const auto second = normalizer.normalize(square(256, QRect(0, 0, 256, 256)), QStringLiteral("test.key"));
    EXPECT_EQ(first, second);
}

// Writes two 128-pixel pictures into a temporary folder: a PNG whose opaque part is 20..99, and a
// fully opaque ICNS. The glyph cases use them as application and service icons.
class AppGlyphTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        png = folder.filePath(QStringLiteral("icon.png")).toStdString();
        ASSERT_TRUE(square(128, QRect(20, 20, 80, 80)).save(QString::fromStdString(png), "PNG"));
        icns = folder.filePath(QStringLiteral("icon.icns")).toStdString();
        ASSERT_TRUE(square(128, QRect(0, 0, 128, 128)).save(QString::fromStdString(icns), "ICNS"));
    }
    QTemporaryDir folder;
    std::string png, icns;
};

TEST_F(AppGlyphTest, EachRowShowsTheFirstPresentationThatApplies) {
    using Content = AppGlyph::Content;
    using Availability = ApplicationAvailability;
    // A path inside the temporary folder that is never created, for the cases where the
    // application's file is gone.
    const std::string missing = folder.filePath(QStringLiteral("gone.app")).toStdString();
    const struct {
        const char* name;
        AppGlyph glyph;
        Content content;
        std::string tileSymbol;
        bool secondary;
    } cases[] = {
        {"no icon even with a path", glyphOf("globe", "blue", png, ApplicationIconKind::noIcon), Content::empty, "", false},
        {"built-in artwork", glyphOf("wifi", "blue", "halvern-icon://wifi", ApplicationIconKind::systemService),
         Content::picture, "", false},
        {"missing artwork falls to the symbol tile",
         glyphOf("globe", "blue", "halvern-icon://no-such-art", ApplicationIconKind::systemService), Content::symbolTile,
         "globe", false},
        {"icns of a service sits on a tile", glyphOf("gear", "gray", icns, ApplicationIconKind::systemService),
         Content::pictureOnTile, "", false},
        {"icns of an application is the plain picture", glyphOf("gear", "gray", icns, ApplicationIconKind::application),
         Content::picture, "", false},
        {"missing file with a cached icon",
         glyphOf("globe", "blue", missing, ApplicationIconKind::application, false, Availability::notInstalled, png),
         Content::picture, "", false},
        {"not installed without a cached icon",
         glyphOf("globe", "blue", missing, ApplicationIconKind::application, false, Availability::notInstalled),
         Content::symbolTile, "app", true},
        {"blocked with a symbol tile", glyphOf("globe", "blue", std::nullopt, ApplicationIconKind::application, true),
         Content::symbolTile, "globe", true},
        {"cloud sync", glyphOf("externaldrive.fill", "blue", std::nullopt, ApplicationIconKind::systemService),
         Content::cloudSync, "", false},
        {"the firewall's own process", glyphOf("shield.lefthalf.filled", "indigo", std::nullopt,
                                        ApplicationIconKind::halvernProcess),
         Content::halvernService, "", false},
    };
    for (const auto& c : cases) {
        const auto presentation = c.glyph.presentation();
        EXPECT_EQ(presentation.content, c.content) << c.name;
        EXPECT_EQ(presentation.tileSymbol, c.tileSymbol) << c.name;
        EXPECT_EQ(presentation.tileSymbolSecondary, c.secondary) << c.name;
        // The test expects a loaded picture only for these three contents; the tile and empty
        // contents must leave `picture` null.
        const bool hasPicture = c.content == Content::picture || c.content == Content::pictureOnTile ||
                                c.content == Content::cloudSync;
        EXPECT_EQ(!presentation.picture.isNull(), hasPicture) << c.name;
    }
}

TEST_F(AppGlyphTest, APictureIsCroppedToItsArtworkAndDrawnFadedWhenDimmed) {
    auto glyph = glyphOf("globe", "blue", png, ApplicationIconKind::application);
    // Cropped to the opaque part, and kept small.
    const auto picture = glyph.presentation().picture;
    // The PNG's opaque part is 80 pixels inside a 128-pixel picture; the test expects it cropped
    // and then held at `keptSide` square.
    EXPECT_EQ(picture.size(), QSize(AppIconArtNormalizer::keptSide, AppIconArtNormalizer::keptSide));
    // Right after cropping, a pixel two in from the corner must already be opaque; an uncropped
    // transparent margin would leave it clear.
    EXPECT_EQ(qAlpha(picture.pixel(2, 2)), 255);

    // Paints the glyph at the origin of a 38-pixel transparent canvas and compares the centre
    // pixel (19, 19) of the plain and dimmed drawings.
    const auto draw = [](const AppGlyph& g) {
        QImage image(38, 38, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        g.paint(painter, QPointF(0, 0), QApplication::palette());
        painter.end();
        return image;
    };
    const auto plain = draw(glyph);
    glyph.isDimmed = true;
    const auto dimmed = draw(glyph);
    EXPECT_EQ(qAlpha(plain.pixel(19, 19)), 255);
    // Dimming is expected to scale alpha to about 0.55, i.e. 255 * 0.55 ≈ 140, with 3 allowed for
    // rounding.
    EXPECT_NEAR(qAlpha(dimmed.pixel(19, 19)), 255 * 0.55, 3);
}

TEST(AppGlyphBadgeTest, UnusualAvailabilityHasABadge) {
    EXPECT_EQ(AppGlyph::badgeSymbol(ApplicationAvailability::checking), "questionmark.circle.fill");
    EXPECT_EQ(AppGlyph::badgeSymbol(ApplicationAvailability::unavailable), "questionmark.circle.fill");
    EXPECT_EQ(AppGlyph::badgeSymbol(ApplicationAvailability::notInstalled), "minus.circle.fill");
    EXPECT_EQ(AppGlyph::badgeSymbol(ApplicationAvailability::runningWithoutFiles), "exclamationmark.circle.fill");
    // The available and unknown states show no badge; only the unusual ones do.
    EXPECT_EQ(AppGlyph::badgeSymbol(ApplicationAvailability::available), std::nullopt);
    EXPECT_EQ(AppGlyph::badgeSymbol(ApplicationAvailability::unknown), std::nullopt);
}

} // namespace
} // namespace halvern
