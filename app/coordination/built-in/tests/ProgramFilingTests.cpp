#include "app/coordination/built-in/ProgramFiling.h"

#include "app/catalogue/ApplicationDisplayName.h"
#include "app/coordination/built-in/tests/BuiltInFixture.h"
#include "app/platform/desktop-entries/tests/DesktopFixture.h"
#include "shared/ownership/ObservedOwnerRegistry.h"

#include <unistd.h>

namespace halvern {
namespace {

// The fixture desktop's programs as the extension would report them, with the system services the
// extension saw some of them run in.
class ProgramFilingTest : public testing::BuiltInFixture {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the system part of the desktop must be owned by root";
        }
        desktop.emplace(root.path());
        ObservedOwnerRegistry registry;
        const auto sighted = [&](std::string_view program, std::optional<std::string> unit) {
            TrafficSourceIdentity identity;
            identity.signingIdentifier = id(program);
            registry.record(identity);
            registry.recordSystemUnit(identity.signingIdentifier, unit);
        };
        sighted("/usr/sbin/NetworkManager", "NetworkManager.service");
        sighted("/usr/bin/wget", "backup-sync.service");
        sighted("/usr/bin/python3", "unattended-upgrades.service");
        sighted("/usr/bin/curl", std::nullopt);
        catalog.publishObservedOwners(registry);
    }

    std::string id(std::string_view program) const { return desktop->identifierOf(program); }

    std::optional<testing::DesktopFixture> desktop;
};

TEST_F(ProgramFilingTest, ProgramsAreFiledUnderTheirApplicationsServicesAndGroups) {
    const std::string chromium = id("/usr/bin/chromium");
    struct Case {
        std::string program;
        std::optional<std::string> row;
    };
    const std::vector<Case> cases{
        {"/usr/lib/chromium/chromium", chromium},
        {"/usr/lib/chromium/chrome_crashpad_handler", chromium},
        {"/var/lib/flatpak/app/org.telegram.desktop/x86_64/stable/3f2a/files/lib/telegram/crash-reporter",
         id("/var/lib/flatpak/app/org.telegram.desktop")},
        {"/home/.local/bin/obsidian", id("/home/.local/bin/obsidian")},
        // The system services the extension saw them run in, by the table or by their own unit.
        {"/usr/sbin/NetworkManager", "com.tovesmark.halvern.system.networkmanager"},
        {"/usr/bin/python3", "com.tovesmark.halvern.system.software-update"},
        {"/usr/bin/wget", "com.tovesmark.halvern.system.unit.backup-sync.service"},
        // Groups of the table of well-known programs.
        {"/usr/lib/apt/methods/https", "com.tovesmark.halvern.system.software-update"},
        {"/usr/sbin/cupsd", "com.tovesmark.halvern.system.printing"},
        // Programs that are their own rows: curl, named by the user's hostile entry, among them.
        {"/usr/bin/curl", std::nullopt},
        {"/usr/bin/gnome-control-center", id("/usr/bin/gnome-control-center")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filedRowIdentifier(catalog, id(c.program)), c.row) << c.program;
    }
    EXPECT_EQ(filedRowIdentifier(catalog, "com.example.app"), std::nullopt);
}

TEST_F(ProgramFilingTest, RowsAreNamedByTheirEntriesTablesAndServices) {
    // An installed application: the entry's name in each language, its icon from the entry.
    const auto row = observedApplicationEntry(catalog, id("/usr/bin/chromium"), 10, store);
    EXPECT_EQ(row.name, "Chromium");
    EXPECT_EQ(row.applicationPath, desktop->at("/usr/share/applications/chromium.desktop").string());
    EXPECT_EQ(row.iconKind, ApplicationIconKind::application);
    EXPECT_EQ(ApplicationDisplayName::displayName(row.name, row.applicationPath, HalvernLanguage::russian),
              "Chromium (браузер)");

    // A program no application claims: the table's name, else its file name, never its path; the
    // name the user's hostile entry gives curl is not taken.
    const auto named = [&](std::string_view program) {
        return observedApplicationEntry(catalog, id(program), 10, store).name;
    };
    EXPECT_EQ(named("/usr/bin/curl"), "curl");
    EXPECT_EQ(named("/usr/bin/python3"), "Python");
    const auto plain = observedApplicationEntry(catalog, id("/usr/bin/old-viewer"), 10, store);
    EXPECT_EQ(plain.name, "old-viewer");
    EXPECT_EQ(plain.applicationPath, std::nullopt);
    EXPECT_EQ(plain.filterRuleIdentifier, id("/usr/bin/old-viewer"));

    // A system service no table groups is named by its unit's description.
    EXPECT_EQ(observedSystemServicePresentation("com.tovesmark.halvern.system.unit.backup-sync.service")->name,
              "Nightly Backup Sync");
    EXPECT_EQ(observedSystemServicePresentation("com.tovesmark.halvern.system.unit.gone.service")->name, "gone");
}

TEST_F(ProgramFilingTest, ABlockedRowNamesTheProgramsFiledUnderIt) {
    const auto members = [&](const std::string& row) { return filedMemberIdentifiers(catalog, row); };
    const auto has = [](const std::vector<std::string>& list, const std::string& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    };
    const auto chromium = members(id("/usr/bin/chromium"));
    EXPECT_TRUE(has(chromium, id("/usr/lib/chromium/chromium")));
    EXPECT_TRUE(has(chromium, id("/usr/lib/chromium/chrome_crashpad_handler")));
    EXPECT_FALSE(has(chromium, id("/usr/bin/curl")));

    const auto updates = members("com.tovesmark.halvern.system.software-update");
    EXPECT_TRUE(has(updates, id("/usr/lib/apt/methods/http")));
    EXPECT_TRUE(has(updates, id("/usr/lib/apt/methods/https")));
    EXPECT_TRUE(has(updates, id("/usr/bin/python3"))) << "seen running in unattended-upgrades.service";
    EXPECT_EQ(members("com.tovesmark.halvern.system.unit.backup-sync.service"),
              std::vector<std::string>{id("/usr/bin/wget")});
    // The user's own application is only its program.
    EXPECT_EQ(members(id("/home/.local/bin/obsidian")), std::vector<std::string>{});
}

TEST_F(ProgramFilingTest, TheUsersHostileEntryChangesNothingButItsOwnProgramsName) {
    // Everything the catalogue says of curl and Chromium is what it says without the user's entries.
    const auto before = [&] {
        std::vector<std::string> seen;
        for (const auto* program : {"/usr/bin/curl", "/usr/lib/chromium/chromium", "/usr/bin/chromium"}) {
            seen.push_back(filedRowIdentifier(catalog, id(program)).value_or("-"));
            seen.push_back(observedApplicationEntry(catalog, id(program), 1, store).name);
        }
        return seen;
    };
    const auto withEntries = before();
    std::filesystem::remove(desktop->at("/home/.local/share/applications/system-update.desktop"));
    std::filesystem::remove(desktop->at("/home/.local/share/applications/chromium.desktop"));
    ApplicationCatalog fresh{workspace};
    std::vector<std::string> without;
    for (const auto* program : {"/usr/bin/curl", "/usr/lib/chromium/chromium", "/usr/bin/chromium"}) {
        without.push_back(filedRowIdentifier(fresh, id(program)).value_or("-"));
        without.push_back(observedApplicationEntry(fresh, id(program), 1, store).name);
    }
    EXPECT_EQ(withEntries, without);
    EXPECT_EQ(withEntries, (std::vector<std::string>{"-", "curl", id("/usr/bin/chromium"), "Chromium",
                                                    id("/usr/bin/chromium"), "Chromium"}));
    // Its own program, the user's Obsidian, is named by the user's entry.
    EXPECT_EQ(observedApplicationEntry(catalog, id("/home/.local/bin/obsidian"), 1, store).name, "Obsidian");
}

} // namespace
} // namespace halvern
