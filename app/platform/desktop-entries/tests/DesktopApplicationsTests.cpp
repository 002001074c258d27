#include "app/platform/desktop-entries/DesktopApplications.h"

#include "app/platform/desktop-entries/OwnedFiles.h"
#include "app/platform/desktop-entries/tests/DesktopFixture.h"
#include "tests/support/TemporaryRoot.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <unistd.h>

namespace halvern::app {
namespace {

namespace fs = std::filesystem;

class DesktopApplicationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Root's files are what decides filing: the fixture's system part must be root's.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the system part of the desktop must be owned by root";
        }
        fixture.emplace(folder.path());
        applications = DesktopApplications::scan(DesktopLocations::under(folder.path(), fixture->home()));
    }

    // The name of the application a program at this absolute location is filed under, and whether it
    // is the program the entry starts; nothing when none.
    std::optional<std::pair<std::string, bool>> owner(std::string_view absolute) const {
        const auto program = fs::canonical(fixture->at(absolute));
        const auto found = applications.ownerOfProgram(program);
        if (!found) {
            return std::nullopt;
        }
        return std::pair(found->application->entry.name, found->isMainProgram);
    }

    const DesktopApplication& named(std::string_view name) const {
        for (const auto& application : applications.applications()) {
            if (application.entry.name == name) {
                return application;
            }
        }
        throw std::runtime_error("no application " + std::string(name));
    }

    testing::TemporaryFolder folder;
    std::optional<testing::DesktopFixture> fixture;
    DesktopApplications applications;
};

TEST_F(DesktopApplicationsTest, FilesProgramsUnderTheApplicationsThatStartThem) {
    struct Case {
        std::string program;
        std::optional<std::pair<std::string, bool>> owner;
    };
    const std::vector<Case> cases{
        // Chromium's entry starts a script; its program and helper lie in the package's own folder.
        {"/usr/bin/chromium", std::pair("Chromium", true)},
        {"/usr/lib/chromium/chromium", std::pair("Chromium", false)},
        {"/usr/lib/chromium/chrome_crashpad_handler", std::pair("Chromium", false)},
        {"/usr/lib/firefox-esr/firefox-esr", std::pair("Firefox ESR", true)},
        // Of LibreOffice's entries for one program, the one without arguments of its own names it.
        {"/usr/lib/libreoffice/program/soffice", std::pair("LibreOffice", true)},
        {"/usr/lib/libreoffice/program/oosplash", std::pair("LibreOffice", false)},
        {"/usr/local/bin/thunderbird", std::pair("Thunderbird", true)},
        {"/usr/bin/gnome-control-center", std::pair("Network", true)},
        {"/var/lib/flatpak/app/org.telegram.desktop/x86_64/stable/3f2a/files/bin/telegram-desktop",
         std::pair("Telegram", true)},
        {"/var/lib/flatpak/app/org.telegram.desktop/x86_64/stable/3f2a/files/lib/telegram/crash-reporter",
         std::pair("Telegram", false)},
        {"/snap/spotify/81/usr/share/spotify/spotify", std::pair("Spotify", false)},
        {"/home/.local/bin/obsidian", std::pair("Obsidian", true)},
        // What an interpreter, the package tools or no entry start is no application's.
        {"/usr/bin/python3", std::nullopt},
        {"/usr/bin/flatpak", std::nullopt},
        {"/usr/bin/snap", std::nullopt},
        {"/usr/bin/wget", std::nullopt},
        // A hidden entry names nothing.
        {"/usr/bin/old-viewer", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(owner(c.program), c.owner) << c.program;
    }
}

TEST_F(DesktopApplicationsTest, TheUsersEntriesNameOnlyTheUsersOwnPrograms) {
    // The entry of the user's folder that names curl changes nothing; the one that claims Chromium's
    // program under Chromium's desktop identifier neither renames nor hides root's Chromium.
    EXPECT_EQ(owner("/usr/bin/curl"), std::nullopt);
    EXPECT_EQ(owner("/usr/lib/chromium/chromium"), std::pair(std::string("Chromium"), false));
    for (const auto& application : applications.applications()) {
        EXPECT_NE(application.entry.name, "System Update");
        EXPECT_NE(application.entry.name, "Chromium Helper");
    }
    const auto& obsidian = named("Obsidian");
    EXPECT_FALSE(obsidian.isSystem);
    EXPECT_FALSE(obsidian.ownFolder) << "a user's application files no helpers";
    EXPECT_EQ(obsidian.identifier, fixture->identifierOf("/home/.local/bin/obsidian"));
}

TEST_F(DesktopApplicationsTest, IdentifiersAndMembers) {
    const auto& chromium = named("Chromium");
    EXPECT_TRUE(chromium.isSystem);
    EXPECT_EQ(chromium.identifier, fixture->identifierOf("/usr/bin/chromium"));
    EXPECT_EQ(chromium.entry.nameFor("ru"), "Chromium (браузер)");
    EXPECT_EQ(applications.withIdentifier(chromium.identifier), &chromium);
    EXPECT_EQ(applications.withEntryFile(fixture->at("/usr/share/applications/chromium.desktop")), &chromium);
    EXPECT_EQ(applications.memberIdentifiers(chromium),
              (std::vector<std::string>{fixture->identifierOf("/usr/bin/chromium"),
                                        fixture->identifierOf("/usr/lib/chromium/chrome_crashpad_handler"),
                                        fixture->identifierOf("/usr/lib/chromium/chromium")}));

    // A Flatpak application and a snap are known by their own trees, which outlive their updates.
    EXPECT_EQ(named("Telegram").identifier, fixture->identifierOf("/var/lib/flatpak/app/org.telegram.desktop"));
    EXPECT_EQ(named("Spotify").identifier, fixture->identifierOf("/snap/spotify"));
    const auto spotify = applications.memberIdentifiers(named("Spotify"));
    EXPECT_NE(std::find(spotify.begin(), spotify.end(),
                        fixture->identifierOf("/snap/spotify/81/usr/share/spotify/spotify")),
              spotify.end());

    // One application per program: LibreOffice Writer's entry gives way to the start centre's.
    for (const auto& application : applications.applications()) {
        EXPECT_NE(application.entry.name, "LibreOffice Writer");
        EXPECT_NE(application.entry.name, "Missing") << "an entry whose TryExec is not installed";
    }
}

TEST_F(DesktopApplicationsTest, AnEntryAnyoneButRootCanWriteDecidesNothing) {
    // An entry of root's folders that its owner handed to another user is no longer root's.
    const auto entry = fixture->at("/usr/local/share/applications/thunderbird.desktop");
    ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
    const auto rescanned =
        DesktopApplications::scan(DesktopLocations::under(folder.path(), fixture->home()));
    EXPECT_FALSE(rescanned.ownerOfProgram(fs::canonical(fixture->at("/usr/local/bin/thunderbird"))));

    // The same for a program root's entry starts, and for the folder of its helpers.
    ASSERT_EQ(::chown(fixture->at("/usr/lib/chromium").c_str(), 65534, 65534), 0);
    const auto again = DesktopApplications::scan(DesktopLocations::under(folder.path(), fixture->home()));
    EXPECT_TRUE(again.ownerOfProgram(fs::canonical(fixture->at("/usr/bin/chromium"))));
    EXPECT_FALSE(again.ownerOfProgram(fs::canonical(fixture->at("/usr/lib/chromium/chrome_crashpad_handler"))));
}

// HALVERN_ROOT (scripts/run, the real-traffic recipe) moves Halvern's own files: the applications shown are
// still this machine's and its user's, with the data folders the session names first.
TEST(DesktopLocations, HalvernRootLeavesTheMachinesApplicationsWhereTheyAre) {
    const testing::ScopedLocations locations(
        testing::locationsFrom({{"HALVERN_ROOT", "/tmp/halvern-demo"}, {"HOME", "/home/tove"}}));
    const testing::ScopedEnvironment dataHome("XDG_DATA_HOME", std::nullopt);
    const testing::ScopedEnvironment dataFolders("XDG_DATA_DIRS", "/opt/tools/share:relative/share:/usr/share");
    const auto current = DesktopLocations::current();
    EXPECT_EQ(current.root, "");
    EXPECT_EQ(current.home, "/home/tove");
    const auto holds = [](const std::vector<fs::path>& folders, const fs::path& folder) {
        return std::find(folders.begin(), folders.end(), folder) != folders.end();
    };
    EXPECT_EQ(current.applicationFolders.front(), "/opt/tools/share/applications");
    for (const auto* folder : {"/usr/share/applications", "/home/tove/.local/share/applications",
                               "/var/lib/flatpak/exports/share/applications"}) {
        EXPECT_TRUE(holds(current.applicationFolders, folder)) << folder;
    }
    for (const auto* folder : {"/opt/tools/share/icons", "/usr/share/icons", "/usr/share/pixmaps",
                               "/opt/tools/share/pixmaps"}) {
        EXPECT_TRUE(holds(current.iconFolders, folder)) << folder;
    }
    EXPECT_TRUE(holds(current.programFolders, "/usr/bin"));
    EXPECT_TRUE(holds(current.unitFolders, "/lib/systemd/system"));
    for (const auto& list : {current.applicationFolders, current.iconFolders, current.programFolders}) {
        for (const auto& folder : list) {
            EXPECT_TRUE(folder.is_absolute()) << folder;
            EXPECT_FALSE(liesWithin(folder, "/tmp/halvern-demo")) << folder;
        }
    }
}

TEST(OwnedFiles, LiesWithinComparesWholeComponents) {
    EXPECT_TRUE(liesWithin("/usr/lib/chromium/x", "/usr/lib/chromium"));
    EXPECT_TRUE(liesWithin("/usr/lib/chromium", "/usr/lib/chromium"));
    EXPECT_FALSE(liesWithin("/usr/lib/chromium-evil/x", "/usr/lib/chromium"));
    EXPECT_FALSE(liesWithin("/usr/lib", "/usr/lib/chromium"));
}

} // namespace
} // namespace halvern::app
