/*
 * Checks how a process row turns a summary into its texts, and how the process icon is chosen and
 * drawn. summaryOf builds a summary with a fixed byte total, rates that follow its active flag,
 * and a last-active time. Each row gets a clock lambda that returns a fixed now, so idle ages are
 * exact. The icon test writes a bundle with a plist and a red PNG into a temporary root, then
 * reads the painted centre pixel to tell the bundle's picture from the fallback symbol.
 */
#include "app/live-monitor/views/LiveProcessRow.h"
#include "app/localization/tests/LanguageFixture.h"
#include "tests/support/Signing.h"
#include "tests/support/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

namespace halvern {
namespace {

LiveProcessSummary summaryOf(std::string name, std::optional<std::string> path, bool active, double lastActive) {
    LiveProcessSummary row;
    row.process = {"id." + name, name, std::move(path), "app.fill", 0, 0, 0};
    // 1,260,000 bytes reads "1.3 MB". An active row gets 2000 B/s inbound and an idle one gets
    // zero.
    row.periodTotalBytes = 1'260'000;
    row.inboundPerSecond = active ? 2000 : 0;
    row.outboundPerSecond = 0;
    row.lastActive = lastActive;
    row.isActive = active;
    return row;
}

TEST(LiveProcessRow, TextsOfActiveAndIdleRows) {
    testing::ScopedLanguage english(HalvernLanguage::english);
    const double now = 1'700'000'100;
    LiveProcessRow active(summaryOf("Safari", std::nullopt, true, now), [now] { return now; });
    EXPECT_EQ(active.bytesText(), "1.3 MB");
    EXPECT_EQ(active.detailText(), "↓ 2 KB/s  ↑ 0 B/s");
    EXPECT_EQ(active.accessibleName(), "Safari, 1.3 MB in the last minute. Incoming 2 KB/s, outgoing 0 B/s.");

    struct Case {
        double idle;
        const char* english;
        const char* russian;
    };
    // Fractional, negative and long idle ages all show whole seconds with a floor of one: 0.4 and
    // -3 (last active after now) read 1s, and 75.9 reads 75s.
    for (const auto& c : {Case{0.4, "Idle · 1s ago", "Неактивно · 1 с назад"}, Case{-3, "Idle · 1s ago", "Неактивно · 1 с назад"},
                          Case{75.9, "Idle · 75s ago", "Неактивно · 75 с назад"}}) {
        SCOPED_TRACE(c.idle);
        LiveProcessRow idle(summaryOf("Safari", std::nullopt, false, now - c.idle), [now] { return now; });
        EXPECT_EQ(idle.detailText(), c.english);
        testing::ScopedLanguage russian(HalvernLanguage::russian);
        EXPECT_EQ(idle.detailText(), QString::fromUtf8(c.russian));
    }
    LiveProcessRow idle(summaryOf("Safari", std::nullopt, false, now - 12), [now] { return now; });
    EXPECT_EQ(idle.accessibilityText(), "Safari, 1.3 MB in the last minute. Idle for 12 seconds.");
}

TEST(LiveProcessRow, NamesAreDrawnAsPlainText) {
    const double now = 1'700'000'000;
    // Markup and entities in the name come back unchanged. grab() forces the row to actually paint
    // that name.
    LiveProcessRow row(summaryOf("<b>evil</b> &amp;", std::nullopt, true, now), [now] { return now; });
    EXPECT_EQ(row.displayName(), "<b>evil</b> &amp;");
    row.resize(272, LiveProcessRow::height);
    EXPECT_FALSE(row.grab().isNull());
}

// The colour at the middle of the drawn icon.
QColor centreColour(const LiveProcessRate& process) {
    // The canvas is a 20 by 20 white square, so the pixel at (10, 10) shows what the icon drew in
    // its middle.
    QImage canvas(20, 20, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    LiveProcessIcon::paint(painter, QPointF(0, 0), process, QPalette());
    painter.end();
    return canvas.pixelColor(10, 10);
}

TEST(LiveProcessIcon, ShowsTheBundlesIconAndFallsBackToTheSymbol) {
    testing::TemporaryRoot root;
    const auto bundle = root.path() / "Paint.app";
    std::filesystem::create_directories(bundle / "Contents/Resources");
    testing::writeInfoPlist(bundle / "Contents/Info.plist",
                            {{"CFBundleIdentifier", "com.example.paint"}, {"CFBundleIconFile", "Icon.png"}});
    QImage red(64, 64, QImage::Format_ARGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(QString::fromStdString((bundle / "Contents/Resources/Icon.png").string()), "PNG"));

    const LiveProcessRate withBundle{"com.example.paint", "Paint", bundle.string(), "app.fill", 0, 0, 0};
    EXPECT_FALSE(LiveProcessIcon::picture(withBundle).isNull());
    const auto colour = centreColour(withBundle);
    // A strongly red centre with little green means the bundle's red picture was drawn.
    EXPECT_GT(colour.red(), 200);
    EXPECT_LT(colour.green(), 80);

    const LiveProcessRate noPath{"x", "x", std::nullopt, "app.fill", 0, 0, 0};
    const LiveProcessRate missing{"y", "y", (root.path() / "Gone.app").string(), "app.fill", 0, 0, 0};
    for (const auto& process : {noPath, missing}) {
        SCOPED_TRACE(process.name);
        EXPECT_TRUE(LiveProcessIcon::picture(process).isNull());
        // A red channel below 250 rules out both the white canvas and the red picture, leaving the
        // symbol.
        EXPECT_LT(centreColour(process).red(), 250); // the symbol, not a picture
    }
}

} // namespace
} // namespace halvern
