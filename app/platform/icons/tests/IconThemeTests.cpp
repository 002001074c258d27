/*
 * Tests IconTheme and desktopEntryIcon against the desktop that DesktopFixture builds under a
 * temporary root. They check which file wins for a given name and size across themes, that
 * rootOnly keeps the user's icons away from system applications, and that a FIFO or an oversized
 * icon file is never read. The fixture supplies most of the icons, and SetUp adds sized PNGs so
 * that size ranking has several to choose from.
 */
#include "app/platform/icons/ApplicationIcons.h"
#include "app/platform/icons/IconTheme.h"

#include "app/platform/desktop-entries/tests/DesktopFixture.h"
#include "tests/support/TemporaryRoot.h"

#include <QImageWriter>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace halvern::app {
namespace {

namespace fs = std::filesystem;

class IconThemeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // rootOnly accepts only root-owned chains, and the fixture writes files as the running
        // process. Without root no system icon could pass, so the tests are skipped.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the system part of the desktop must be owned by root";
        }
        fixture.emplace(root.path());
        // vlc at 48 and 128 under hicolor gives the ranking two sizes. firefox-esr at 48 under
        // Adwaita puts one theme's small PNG against hicolor's scalable icon.
        writePng("/usr/share/icons/hicolor/48x48/apps/vlc.png", 48);
        writePng("/usr/share/icons/hicolor/128x128/apps/vlc.png", 128);
        writePng("/usr/share/icons/Adwaita/48x48/apps/firefox-esr.png", 48);
    }

    void writePng(std::string_view absolute, int side) const {
        const auto file = fixture->at(absolute);
        fs::create_directories(file.parent_path());
        QImage image(side, side, QImage::Format_ARGB32);
        image.fill(Qt::red);
        ASSERT_TRUE(QImageWriter(QString::fromStdString(file.string()), "png").write(image));
    }

    std::optional<fs::path> found(std::string_view icon, int pixels, bool rootOnly,
                                  std::vector<std::string> themes = {}) const {
        // The locations are built below the temporary root, with the fixture's home as the user's
        // home.
        const IconTheme theme(DesktopLocations::under(root.path(), fixture->home()), std::move(themes));
        return theme.iconFile(icon, pixels, rootOnly);
    }

    testing::TemporaryRoot root;
    std::optional<testing::DesktopFixture> fixture;
};

TEST_F(IconThemeTest, PicksTheBestFileOfTheFirstThemeThatHasOne) {
    struct Case {
        std::string icon;
        int pixels;
        std::vector<std::string> themes;
        std::optional<std::string> file;
    };
    // Every case runs with rootOnly. For vlc, 32 takes 48 as the smallest size at least that
    // large, 64 takes 128, and 512 takes 128 as the largest there is. The snap's absolute path is
    // mapped under the root, and "../chromium" is refused as not a plain name.
    const std::vector<Case> cases{
        {"chromium", 128, {}, "/usr/share/icons/hicolor/scalable/apps/chromium.svg"},
        {"vlc", 32, {}, "/usr/share/icons/hicolor/48x48/apps/vlc.png"},
        {"vlc", 64, {}, "/usr/share/icons/hicolor/128x128/apps/vlc.png"},
        {"vlc", 512, {}, "/usr/share/icons/hicolor/128x128/apps/vlc.png"},
        // The current theme comes before hicolor, whatever their sizes.
        {"firefox-esr", 128, {"Adwaita"}, "/usr/share/icons/Adwaita/48x48/apps/firefox-esr.png"},
        {"firefox-esr", 128, {}, "/usr/share/icons/hicolor/scalable/apps/firefox-esr.svg"},
        {"org.telegram.desktop", 128, {}, "/var/lib/flatpak/exports/share/icons/hicolor/scalable/apps/org.telegram.desktop.svg"},
        {"/snap/spotify/81/usr/share/spotify/icon.svg", 128, {}, "/snap/spotify/81/usr/share/spotify/icon.svg"},
        {"../chromium", 128, {}, std::nullopt},
        {"no-such-icon", 128, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Expected paths are written as they appear on the machine and are mapped under the root
        // the same way the theme maps them.
        const auto expected = c.file ? std::optional(fixture->at(*c.file)) : std::nullopt;
        EXPECT_EQ(found(c.icon, c.pixels, true, c.themes), expected) << c.icon << " " << c.pixels;
    }
}

TEST_F(IconThemeTest, TheUsersIconsDressOnlyTheUsersApplications) {
    // The user's theme has a "chromium" icon; a system application never takes it.
    EXPECT_EQ(found("chromium", 128, true), fixture->at("/usr/share/icons/hicolor/scalable/apps/chromium.svg"));
    // Without rootOnly the user's folder is searched as well. Both files rank as scalable, and the
    // user's is found first.
    EXPECT_EQ(found("chromium", 128, false), fixture->at("/home/.local/share/icons/hicolor/scalable/apps/chromium.svg"));
    // obsidian exists only in the user's folders, so a system application gets nothing.
    EXPECT_EQ(found("obsidian", 128, true), std::nullopt);
    EXPECT_EQ(found("obsidian", 128, false), fixture->at("/home/.local/share/icons/hicolor/scalable/apps/obsidian.svg"));

    // Through their entries: the user's hostile entry that names Chromium's icon is not root's, so it
    // gets the user's picture, while root's Chromium entry gets root's.
    const auto system = desktopEntryIcon(fixture->at("/usr/share/applications/chromium.desktop"), QSize(64, 64));
    const auto hostile =
        desktopEntryIcon(fixture->at("/home/.local/share/applications/system-update.desktop"), QSize(64, 64));
    // The ASSERT stops the test here if either icon is missing, before any pixel is read.
    ASSERT_TRUE(system && hostile);
    // These colours belong to the fixture's two chromium pictures, so the checks tell root's
    // picture from the user's.
    EXPECT_EQ(system->pixelColor(32, 32), QColor("#ffffff"));
    EXPECT_EQ(system->pixelColor(32, 6), QColor("#4285f4"));
    EXPECT_EQ(hostile->pixelColor(32, 32), QColor("#ff0000"));
}

TEST_F(IconThemeTest, AnIconFileThatIsNotAPlainFileIsNotWaitedOn) {
    const auto fifo = fixture->at("/usr/share/icons/hicolor/48x48/apps/stalls.png");
    // A FIFO sits where a PNG would be; opening it for reading could block until a writer came.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // acceptable refuses it as not a regular file, so the theme never returns it.
    EXPECT_EQ(found("stalls", 48, true), std::nullopt);
    EXPECT_EQ(readScaledImage(fifo, QSize(48, 48)), std::nullopt);
    // A file a hair too large is not read at all.
    const auto large = fixture->at("/usr/share/icons/hicolor/scalable/apps/large.svg");
    fixture->writeText("/usr/share/icons/hicolor/scalable/apps/large.svg",
                       std::string(largestImageFileBytes + 1, ' '));
    EXPECT_EQ(readScaledImage(large, QSize(48, 48)), std::nullopt);
}

} // namespace
} // namespace halvern::app
