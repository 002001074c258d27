/*
 * Tests ApplicationHistory, which gives list rows an availability, a filter rule identifier and a
 * cached icon by checking the bundle at each row's path in the background. It keeps per-identifier
 * records of the last path, signature, version and icon. The fixture wires it to a fake workspace
 * whose launches, exits and mounts reach it through Qt events, so tests pump events after each.
 * Times are mostly the now argument of refresh; where a test clock is made, it drives uptime. The
 * icon cache, the path examiner and desktop-entry rows are tested as well.
 */
#include "app/catalogue/ApplicationHistory.h"
#include "app/platform/desktop-entries/tests/DesktopFixture.h"
#include "app/platform/test-support/QtTestSupport.h"
#include "app/platform/workspace/FakeWorkspace.h"
#include "platform/bundles/FileManager.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Clock.h"
#include "tests/support/Signing.h"
#include "tests/support/TemporaryRoot.h"

#include <QImage>
#include <QImageWriter>

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace halvern {
namespace {

namespace fs = std::filesystem;
using namespace halvern::testing;
using Availability = ApplicationAvailability;

// Development key, identifier com.example.tool and the project team: the signature the tool's
// record is taken from.
const TestIdentity toolIdentity{TestKey::development, "com.example.tool", projectTeam};

// Writes a 64×64 PNG of one colour as the bundle's icon, so bundles given the same colour carry
// the same image.
void writeIcon(const fs::path& bundle, QColor colour) {
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(colour);
    fs::create_directories(bundle / "Contents/Resources");
    ASSERT_TRUE(QImageWriter(QString::fromStdString((bundle / "Contents/Resources/Icon.png").string()), "png")
                    .write(image));
}

class HistoryTest : public ::testing::Test {
protected:
    // The icon and version are written before signing, so the signature covers them.
    fs::path makeTool(const fs::path& folder, const std::string& name, const std::string& identifier,
                      const TestIdentity& identity, QColor colour = Qt::red) {
        BundleLayout layout;
        layout.name = name;
        layout.bundleIdentifier = identifier;
        layout.executableName = name;
        layout.otherTexts = {{"CFBundleIconFile", "Icon.png"}, {"CFBundleVersion", "1"}};
        const auto bundle = signing.makeBundle(folder, layout, std::nullopt);
        writeIcon(bundle, colour);
        signing.sign(bundle, identity);
        return bundle;
    }

    // Leaves iconKind at its default, application, so the history handles the row.
    static MonitoredApplication row(const std::string& id, const std::string& name, const fs::path& path) {
        MonitoredApplication application;
        application.id = id;
        application.name = name;
        application.applicationPath = path.string();
        return application;
    }

    // Refreshes until no check is under way, as the GUI thread would once a second.
    MonitoredApplication settled(const MonitoredApplication& application, double now) {
        auto rows = history.refresh({application}, now);
        if (history.hasPendingChecks()) {
            EXPECT_TRUE(processEventsUntil([&] { return !history.hasPendingChecks(); }));
            rows = history.refresh({application}, now);
        }
        return rows.front();
    }

    TemporaryRoot root;
    TestSigning signing{root};
    app::FakeWorkspace workspace;
    ApplicationCatalog catalog{workspace};
    app::InstalledApplicationIcons icons;
    std::shared_ptr<defaults::Defaults> standard = defaults::Defaults::standard();
    fs::path iconFolder = root.path() / "icons";
    // Declared last, as it takes the defaults, catalogue, workspace, icons and icon folder above.
    ApplicationHistory history{standard, catalog, workspace, icons, true, iconFolder};
};

TEST_F(HistoryTest, AvailabilityThroughLaunchExitRemovalAndAChangedSignature) {
    const auto tool = makeTool(root.path() / "Applications", "Tool", "com.example.tool", toolIdentity);
    const auto asked = row("com.example.tool", "Tool", tool);

    // The first sight starts a check; the row shows it is checking until the result is in.
    auto shown = history.refresh({asked}, 0).front();
    EXPECT_EQ(shown.availability, Availability::checking);
    shown = settled(asked, 0);
    EXPECT_EQ(shown.availability, Availability::available);
    EXPECT_EQ(shown.filterRuleIdentifier, "com.example.tool");
    ASSERT_TRUE(shown.cachedIconPath);
    // The icon is copied into the fixture's icon folder rather than read from the bundle.
    EXPECT_EQ(fs::path(*shown.cachedIconPath).parent_path(), iconFolder);
    const auto& record = history.records().at("com.example.tool");
    // The record keeps the canonical path, the signing identifier, a requirement and the bundle
    // version 1.
    EXPECT_EQ(record.lastPath, bundles::canonicalPath(tool).string());
    EXPECT_EQ(record.signingIdentifier, "com.example.tool");
    EXPECT_TRUE(record.requirement);
    EXPECT_EQ(record.version, "1");

    // The record is stored and read back by the next run.
    {
        // Saving runs in the background; finishing it first lets a second history read the stored
        // records.
        history.finishSaving();
        ApplicationHistory again(standard, catalog, workspace, icons, false, iconFolder);
        EXPECT_EQ(again.records(), history.records());
    }

    // A launch forgets the checks: the next refresh checks again.
    workspace.launch({100, "com.example.tool", tool, tool / "Contents/MacOS/Tool"});
    QCoreApplication::processEvents();
    // The launch reached the history through the event just processed, so the earlier result is no
    // longer used.
    EXPECT_EQ(history.refresh({asked}, 1).front().availability, Availability::checking);
    EXPECT_EQ(settled(asked, 1).availability, Availability::available);

    // Removed while it runs: running without files; after it exits, checking for 30 s, then gone.
    fs::remove_all(tool);
    workspace.terminate(100);
    // A new process with the same identifier from another path: it runs, but the bundle's files
    // are gone.
    workspace.launch({101, "com.example.tool", root.path() / "elsewhere/Tool.app", "/x"});
    QCoreApplication::processEvents();
    EXPECT_EQ(settled(asked, 2).availability, Availability::runningWithoutFiles);
    workspace.terminate(101);
    QCoreApplication::processEvents();
    // Trace: absence starts at 20 s, and the cached icon stays; at 35 s, 15 s in, it is still
    // checking; at 51 s, 31 s in, it is not installed.
    shown = settled(asked, 20);
    EXPECT_EQ(shown.availability, Availability::checking);
    EXPECT_EQ(shown.cachedIconPath, history.iconCache().iconPath(*history.records().at("com.example.tool").iconFile));
    EXPECT_EQ(settled(asked, 35).availability, Availability::checking);
    EXPECT_EQ(settled(asked, 51).availability, Availability::notInstalled);
    // A clock set back before the absence began starts the 30 s again.
    EXPECT_EQ(settled(asked, 5).availability, Availability::checking);

    // Back, but signed by someone else: the stored requirement fails it.
    makeTool(root.path() / "Applications", "Tool", "com.example.tool",
             TestIdentity{TestKey::otherDeveloper, "com.example.tool", "OTHERTEAM1"});
    // Rebuilt at the same path under another team; invalidate drops the earlier result so the next
    // refresh checks again.
    history.invalidate(true);
    EXPECT_EQ(settled(asked, 60).availability, Availability::unavailable);
    // A present but differently signed bundle is not absent, so missingSince is cleared.
    EXPECT_EQ(history.records().at("com.example.tool").missingSince, std::nullopt);
    // Under the right signature again it is available.
    signing.sign(tool, toolIdentity);
    history.invalidate(true);
    EXPECT_EQ(settled(asked, 61).availability, Availability::available);

    // The user's confirmation makes it not installed at once.
    fs::remove_all(tool);
    // Confirmation skips the 30 s wait: not installed at the same time, 70.
    history.markConfirmedAbsent("com.example.tool", "Tool", 70);
    EXPECT_EQ(settled(asked, 70).availability, Availability::notInstalled);
}

TEST_F(HistoryTest, AVolumeThatIsNotMountedMakesItUnavailable) {
    const auto volumes = root.path() / "media";
    // Folders under media are treated as volumes; Disk is mounted before the tool is put on it.
    workspace.setVolumeFolders({volumes});
    workspace.mount(volumes / "Disk");
    QCoreApplication::processEvents();
    const auto tool = makeTool(volumes / "Disk", "Tool", "com.example.tool", toolIdentity);
    const auto asked = row("com.example.tool", "Tool", tool);
    EXPECT_EQ(settled(asked, 0).availability, Availability::available);

    fs::remove_all(volumes / "Disk");
    workspace.unmount(volumes / "Disk");
    QCoreApplication::processEvents();
    // After 100 s it is unavailable rather than not installed, because its last path lies on a
    // volume that is no longer mounted.
    EXPECT_EQ(settled(asked, 100).availability, Availability::unavailable) << *history.records().at("com.example.tool").lastPath;

    // Translocated copies are never reachable once gone.
    EXPECT_TRUE(liesOnUnavailableVolume("/private/var/folders/x/AppTranslocation/1/Tool.app", workspace));
    // The volume folder itself counts as unavailable; a path under /Applications does not.
    EXPECT_TRUE(liesOnUnavailableVolume((volumes / "").string(), workspace));
    EXPECT_FALSE(liesOnUnavailableVolume("/Applications/Tool.app", workspace));
}

TEST_F(HistoryTest, RowsTheHistoryDoesNotHandle) {
    // One row with a system-group id and one of system-service kind: both come back unchanged and
    // leave no record.
    auto service = row("com.tovesmark.halvern.system.find-my", "Find My", "/nowhere.app");
    auto process = row("com.example.daemon", "daemon", "/usr/sbin/daemon");
    process.iconKind = ApplicationIconKind::systemService;
    const auto rows = history.refresh({service, process}, 0);
    EXPECT_EQ(rows, (std::vector<MonitoredApplication>{service, process}));
    EXPECT_TRUE(history.records().empty());
}

TEST_F(HistoryTest, ChecksAreReusedForSixtySecondsOfUptime) {
    dispatch::TestClock clock;
    const auto tool = makeTool(root.path() / "Applications", "Tool", "com.example.tool", toolIdentity);
    const IdentityRequest request{bundles::canonicalPath(tool).string(), "com.example.tool", std::nullopt, std::nullopt};
    // The first call starts a check; the second, made while it runs, also reports pending.
    EXPECT_EQ(history.identityOutcome(request).kind, ApplicationHistory::IdentityOutcome::Kind::pending);
    EXPECT_EQ(history.identityOutcome(request).kind, ApplicationHistory::IdentityOutcome::Kind::pending);
    ASSERT_TRUE(processEventsUntil([&] { return !history.hasPendingChecks(); }));
    EXPECT_EQ(history.identityOutcome(request).kind, ApplicationHistory::IdentityOutcome::Kind::verified);
    // Setting the wall clock back does not keep an old result alive, nor does it expire one.
    clock.moveWall(-86'400);
    clock.advance(59);
    // Results are kept by uptime: 59 s after the result it is still reused; at 61 s a new check
    // starts.
    EXPECT_EQ(history.identityOutcome(request).kind, ApplicationHistory::IdentityOutcome::Kind::verified);
    clock.advance(2);
    EXPECT_EQ(history.identityOutcome(request).kind, ApplicationHistory::IdentityOutcome::Kind::pending);

    // A check started before a workspace change is dropped when it ends.
    history.invalidate(true);
    // This call starts a new check, which the next invalidate drops.
    EXPECT_EQ(history.identityOutcome(request).kind, ApplicationHistory::IdentityOutcome::Kind::pending);
    history.invalidate(true);
    EXPECT_FALSE(history.hasPendingChecks());
    QCoreApplication::processEvents();
    // The dropped check finishing during these events leaves no result, so the outcome is still
    // pending.
    EXPECT_EQ(history.identityOutcome(request).kind, ApplicationHistory::IdentityOutcome::Kind::pending);
}

TEST_F(HistoryTest, OneFilePerIdenticalIcon) {
    const auto first = makeTool(root.path() / "Applications", "One", "com.example.one",
                                TestIdentity{TestKey::development, "com.example.one", projectTeam}, Qt::blue);
    const auto second = makeTool(root.path() / "Applications", "Two", "com.example.two",
                                 TestIdentity{TestKey::development, "com.example.two", projectTeam}, Qt::blue);
    settled(row("com.example.one", "One", first), 0);
    settled(row("com.example.two", "Two", second), 0);
    const auto& records = history.records();
    ASSERT_TRUE(records.at("com.example.one").iconFile);
    EXPECT_EQ(records.at("com.example.one").iconFile, records.at("com.example.two").iconFile);
    // Both records name one icon file, and the folder holds only that one.
    EXPECT_EQ(std::distance(fs::directory_iterator(iconFolder), fs::directory_iterator()), 1);
    // A name that steps out of the folder, or is not in the cache's own form, gives no path.
    EXPECT_EQ(history.iconCache().iconPath("../" + *records.at("com.example.one").iconFile), std::nullopt);
    EXPECT_EQ(history.iconCache().iconPath("icon.jpg"), std::nullopt);
}

TEST(IconCacheFolder, AFullFolderLosesOnlyIconsNoRecordUses) {
    TemporaryRoot root;
    TestSigning signing(root);
    BundleLayout layout;
    layout.name = "Tool";
    layout.bundleIdentifier = "com.example.tool";
    layout.executableName = "Tool";
    layout.otherTexts = {{"CFBundleIconFile", "Icon.png"}};
    const auto tool = signing.makeBundle(root.path(), layout, std::nullopt);
    writeIcon(tool, Qt::green);

    const auto folder = root.path() / "icons";
    fs::create_directories(folder);
    // Fills the folder to IconCache::capacity before the cache is opened over it.
    for (std::size_t index = 0; index < IconCache::capacity; ++index) {
        std::ofstream(folder / (std::to_string(index) + ".png")) << index;
    }
    app::InstalledApplicationIcons icons;
    std::set<std::string> used;
    for (std::size_t index = 0; index < IconCache::capacity; ++index) {
        used.insert(std::to_string(index) + ".png");
    }
    // Opened over a folder already at capacity; exportIcon's callback reports which names records
    // still use, and only the others may be removed to make room.
    IconCache cache(folder, icons);
    // Every icon in use: nothing is removed and nothing written.
    EXPECT_EQ(cache.exportIcon(tool, [&] { return used; }), std::nullopt);
    // Two in use: the others go, the new one is written.
    const auto name = cache.exportIcon(tool, [] { return std::set<std::string>{"1.png", "2.png"}; });
    ASSERT_TRUE(name);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) {
        left.insert(entry.path().filename().string());
    }
    EXPECT_EQ(left, (std::set<std::string>{"1.png", "2.png", *name}));
    // The written name is 68 characters long, checked as 64 + 4.
    EXPECT_EQ(name->size(), 64u + 4u);
}

TEST_F(HistoryTest, DesktopApplicationsAreRememberedByTheirEntries) {
    // Skipped unless run as root, since the fixture's system desktop files must be owned by root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the system part of the desktop must be owned by root";
    }
    const DesktopFixture desktop(root.path());
    const auto entry = desktop.at("/usr/share/applications/chromium.desktop");
    // The row's path is the .desktop entry, and its id is the identifier the fixture gives the
    // chromium program.
    auto chromium = row(desktop.identifierOf("/usr/bin/chromium"), "Chromium", entry);
    chromium.iconKind = ApplicationIconKind::application;

    auto shown = settled(chromium, 0);
    EXPECT_EQ(shown.availability, Availability::available);
    EXPECT_EQ(shown.filterRuleIdentifier, chromium.id);
    const auto& record = history.records().at(chromium.id);
    // The record keeps the canonical entry path, with the row id as its signing identifier.
    EXPECT_EQ(record.lastPath, fs::canonical(entry).string());
    EXPECT_EQ(record.signingIdentifier, chromium.id);

    // Uninstalled: checking for 30 s, then not installed, with its name kept.
    fs::remove(entry);
    history.invalidate(true);
    // Trace: absence starts at 10 s, so at 41 s, 31 s in, it is not installed; the name stays
    // Chromium.
    EXPECT_EQ(settled(chromium, 10).availability, Availability::checking);
    shown = settled(chromium, 41);
    EXPECT_EQ(shown.availability, Availability::notInstalled);
    EXPECT_EQ(shown.name, "Chromium");

    // An entry that does not start the row's program is not the row's application, whoever wrote it.
    auto curl = row(desktop.identifierOf("/usr/bin/curl"), "curl",
                    desktop.at("/home/.local/share/applications/system-update.desktop"));
    curl.iconKind = ApplicationIconKind::application;
    shown = settled(curl, 50);
    // An entry in the user's folder that does not start curl makes the row unavailable, with its
    // name left as curl.
    EXPECT_EQ(shown.availability, Availability::unavailable);
    EXPECT_EQ(shown.name, "curl");
    // A program known by its path alone is left as it is.
    auto plain = row(desktop.identifierOf("/usr/bin/wget"), "wget", desktop.at("/usr/bin/wget"));
    plain.iconKind = ApplicationIconKind::application;
    // A row whose path is the program itself, not an entry, comes back unchanged.
    EXPECT_EQ(settled(plain, 51), plain);
}

// Each path reads as realpath reads it, whether its folder, or it, is a link; a folder that changes between
// two refreshes is read anew by the next.
TEST(PathExaminer, ResolvesAsRealpathDoes) {
    TemporaryRoot root;
    // The temporary root is made canonical first, so expected paths compare with realpath's
    // output.
    const fs::path real = fs::canonical(root.path());
    fs::create_directories(real / "Applications/Tool.app");
    fs::create_directories(real / "Other/Tool.app");
    fs::create_directory_symlink(real / "Applications", real / "Linked");
    fs::create_directory_symlink(real / "Applications/Tool.app", real / "Applications/Alias.app");
    fs::create_symlink(real / "Nowhere/Gone.app", real / "Applications/Dangling.app");
    // A dangling link exists as itself, resolving to the link's own path; a path through a file is
    // missing.
    const struct Case {
        std::string path;
        PathProbe probe;
        std::string resolved;
    } cases[] = {
        {"Applications/Tool.app", PathProbe::exists, "Applications/Tool.app"},
        {"Linked/Tool.app", PathProbe::exists, "Applications/Tool.app"},
        {"Applications/Alias.app", PathProbe::exists, "Applications/Tool.app"},
        {"Linked/../Other/Tool.app", PathProbe::exists, "Other/Tool.app"},
        {"Applications/Tool.app/.", PathProbe::exists, "Applications/Tool.app"},
        {"Applications/Dangling.app", PathProbe::exists, "Applications/Dangling.app"},
        {"Applications/Missing.app", PathProbe::missing, ""},
        {"Applications/Tool.app/Info.plist/x", PathProbe::missing, ""},
    };
    PathExaminer examiner;
    for (const auto& c : cases) {
        const auto examined = examiner.examine((real / c.path).string());
        EXPECT_EQ(examined.probe, c.probe) << c.path;
        if (c.probe == PathProbe::exists) {
            EXPECT_EQ(examined.resolved, (real / c.resolved).string()) << c.path;
        }
    }

    // Retargets Linked at Other; a new examiner resolves the same path there.
    fs::remove(real / "Linked");
    fs::create_directory_symlink(real / "Other", real / "Linked");
    EXPECT_EQ(PathExaminer().examine((real / "Linked/Tool.app").string()).resolved,
              (real / "Other/Tool.app").string());
}

} // namespace
} // namespace halvern
