/*
 * Checks the built-in catalogue against the fixture's temporary workspace and settings store. It
 * covers which baseline rows survive deduplication and how installing applications rewrites rows.
 * It also covers which rows are offered, how rows for identifiers first seen in traffic are named
 * and decided, and how names follow the interface language. Finally it checks how the user's added
 * applications are stored, loaded and merged. Each test gets a fresh fixture and builds its own
 * rows from catalog.
 */
#include "app/coordination/built-in/BuiltInCatalogue.h"
#include "app/coordination/built-in/RuleKeys.h"
#include "app/coordination/built-in/StoredApplication.h"
#include "app/coordination/built-in/tests/BuiltInFixture.h"

#include <algorithm>
#include <set>

namespace halvern {
namespace {

using namespace halvern::testing;

// Returns a pointer into rows, or nullptr when no row has that id. The pointer is valid only while
// rows lives unchanged.
const MonitoredApplication* rowWithId(const std::vector<MonitoredApplication>& rows, std::string_view id) {
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.id == id; });
    return found == rows.end() ? nullptr : &*found;
}

std::vector<std::string> idsOf(const std::vector<MonitoredApplication>& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) {
        ids.push_back(row.id);
    }
    return ids;
}

using BuiltInCatalogue = BuiltInFixture;

TEST_F(BuiltInCatalogue, BaselineKeepsTheFirstRowOfEachIdentity) {
    // The tables hold 72 application rows. The seven repeats named below drop out, leaving 65, and
    // the set check that follows proves the survivors' ids distinct.
    const auto rows = baselineApplications(catalog);
    // Three more Creative Cloud rows and its crash processor, the ChatGPT helper, the store agent
    // and the Chrome updater repeat an earlier row's identity; nine service groups of a Linux system.
    EXPECT_EQ(rows.size(), 65u);
    const auto ids = idsOf(rows);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), rows.size());
    ASSERT_NE(rowWithId(rows, "com.adobe.acc.AdobeCreativeCloud"), nullptr);
    // The surviving row keeps the first row's name, which here is an installer identifier rather
    // than a display name.
    EXPECT_EQ(rowWithId(rows, "com.adobe.acc.AdobeCreativeCloud")->name, "com.adobe.acc.installer.v2");

    const auto* telegram = rowWithId(rows, "com.tdesktop.Telegram");
    ASSERT_NE(telegram, nullptr);
    // Nothing for this row is installed in the fixture, so it has neither path nor rule
    // identifier.
    EXPECT_EQ(telegram->applicationPath, std::nullopt);
    EXPECT_EQ(telegram->filterRuleIdentifier, std::nullopt);
    EXPECT_EQ(telegram->iconKind, ApplicationIconKind::application);

    const auto* git = rowWithId(rows, "com.halvern.snapshot.git");
    ASSERT_NE(git, nullptr);
    EXPECT_EQ(git->name, "Git");

    const auto* wallet = rowWithId(rows, "com.halvern.service.wallet");
    ASSERT_NE(wallet, nullptr);
    EXPECT_EQ(wallet->iconKind, ApplicationIconKind::systemService);
    // A service row's path is its icon file, not an application.
    EXPECT_EQ(wallet->applicationPath,
              "/System/Library/PrivateFrameworks/AOSUI.framework/Versions/A/Resources/pref_wallet.icns");
    // Before any store is consulted, every baseline row starts allowed with unknown availability.
    for (const auto& row : rows) {
        EXPECT_TRUE(row.isAllowed) << row.id;
        EXPECT_EQ(row.availability, ApplicationAvailability::unknown) << row.id;
    }
}

TEST_F(BuiltInCatalogue, InstalledApplicationsGiveTheirIdentityAndPath) {
    const auto telegram = install("Telegram", "ph.telegra.Telegram");
    const auto faceTime = install("FaceTime", "com.apple.FaceTime");
    const auto rows = baselineApplications(catalog);

    // Installing a bundle whose identifier differs from the table's moves the row to the bundle's
    // identifier, with the bundle's path and its own rule identifier. The table's id then
    // disappears.
    const auto* row = rowWithId(rows, "ph.telegra.Telegram");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->name, "Telegram");
    EXPECT_EQ(row->applicationPath, telegram.string());
    EXPECT_EQ(row->filterRuleIdentifier, "ph.telegra.Telegram");
    EXPECT_EQ(rowWithId(rows, "com.tdesktop.Telegram"), nullptr);

    // "Messages & FaceTime" finds FaceTime; the FaceTime notification snapshot then repeats it.
    const auto* messages = rowWithId(rows, "com.apple.FaceTime");
    ASSERT_NE(messages, nullptr);
    EXPECT_EQ(messages->name, "Messages & FaceTime");
    EXPECT_EQ(messages->applicationPath, faceTime.string());
    // One more row drops out than in the baseline: 65, less the snapshot that now repeats the
    // installed identity, gives 64.
    EXPECT_EQ(rows.size(), 64u);

    // Rows of another platform's applications and services that are not here are told apart, to be
    // offered only once seen or given a rule; an application found installed here is this machine's.
    const auto foreign = [&](const std::string& id) { return isRowOfAnotherPlatform(*rowWithId(rows, id)); };
    EXPECT_FALSE(foreign("ph.telegra.Telegram"));
    EXPECT_TRUE(foreign("com.apple.Safari"));
    EXPECT_TRUE(foreign("com.halvern.service.icloud"));
    EXPECT_TRUE(foreign("com.halvern.process.passwordbreachagent"));
    EXPECT_TRUE(foreign("com.halvern.snapshot.git"));
    // These two system group rows are not foreign, while the application, service, process and
    // snapshot rows above are.
    EXPECT_FALSE(foreign("com.tovesmark.halvern.system.software-update"));
    EXPECT_FALSE(foreign("com.tovesmark.halvern.system.printing"));
    // A row built from an identifier seen in traffic is not foreign either.
    EXPECT_FALSE(isRowOfAnotherPlatform(observedApplicationEntry(catalog, "com.example.seen", 1, store)));

    // Offered once seen in traffic or decided by the user: a stored rule that only says what applications
    // without one get (as starting traffic control stores for every row) decides nothing.
    struct Offer {
        std::string id;
        bool seen;
        std::optional<bool> stored;
        bool newAllowed;
        bool offered;
    };
    // Take a foreign row that is neither seen nor installed. With nothing stored it is hidden. A
    // stored value equal to newAllowed decides nothing and stays hidden (true/true, false/false).
    // A stored value differing from newAllowed is a decision and shows the row. Being seen shows
    // it whatever is stored, and a row of this machine is shown without either.
    for (const auto& c : std::vector<Offer>{
             {"com.apple.Safari", false, std::nullopt, true, false},
             {"com.apple.Safari", false, true, true, false},
             {"com.apple.Safari", false, false, false, false},
             {"com.apple.Safari", false, false, true, true},
             {"com.apple.Safari", false, true, false, true},
             {"com.apple.Safari", true, std::nullopt, true, true},
             {"ph.telegra.Telegram", false, std::nullopt, true, true},
             {"com.tovesmark.halvern.system.software-update", false, true, true, true},
         }) {
        // The failure message prints an absent stored value as -1.
        EXPECT_EQ(isOfferedRow(*rowWithId(rows, c.id), c.seen, c.stored, c.newAllowed), c.offered)
            << c.id << " seen " << c.seen << " stored " << (c.stored ? int(*c.stored) : -1) << " new " << c.newAllowed;
    }

    // Baseline entries carry no traffic yet.
    for (auto entry : baselineEntries(rows)) {
        EXPECT_EQ(entry.bytes, 0);
    }
}

TEST_F(BuiltInCatalogue, IdentifiersDoNotFollowTheInterfaceLanguage) {
    // Ids must be identical in both languages while names change, so anything keyed by id survives
    // a language switch.
    const auto english = baselineApplications(catalog);
    std::vector<MonitoredApplication> russian;
    {
        // The inner block ends the Russian scope before the comparison, restoring the fixture's
        // English.
        ScopedLanguage language(HalvernLanguage::russian);
        russian = baselineApplications(catalog);
    }
    EXPECT_EQ(idsOf(english), idsOf(russian));

    const auto* sharingEnglish = rowWithId(english, "com.halvern.process.media sharing");
    const auto* sharingRussian = rowWithId(russian, "com.halvern.process.media sharing");
    ASSERT_NE(sharingEnglish, nullptr);
    ASSERT_NE(sharingRussian, nullptr);
    EXPECT_EQ(sharingEnglish->name, "Media Sharing");
    EXPECT_EQ(sharingRussian->name, "Общий доступ к медиа");
    // Language changes only the name; icon kind and symbol match the English row.
    EXPECT_EQ(sharingRussian->iconKind, ApplicationIconKind::noIcon);
    EXPECT_EQ(sharingRussian->symbol, sharingEnglish->symbol);
    EXPECT_EQ(rowWithId(russian, "com.apple.Notes")->name, "Заметки");
}

TEST_F(BuiltInCatalogue, KnownAndUnknownProcesses) {
    // In this case the id is the process name in lower case under the process prefix, and the row
    // takes its presentation from the known-process table.
    const auto breach = processEntry("PasswordBreachAgent");
    EXPECT_EQ(breach.id, "com.halvern.process.passwordbreachagent");
    EXPECT_EQ(breach.name, "PasswordBreachAgent");
    EXPECT_EQ(breach.symbol, "lock.shield.fill");
    EXPECT_EQ(breach.tint, "orange");
    EXPECT_EQ(breach.applicationPath, "/System/Applications/Passwords.app");
    EXPECT_EQ(breach.iconKind, ApplicationIconKind::systemService);
    EXPECT_EQ(breach.filterRuleIdentifier, std::nullopt);

    EXPECT_EQ(knownProcessPresentation("ssh-keyscan"),
              (KnownProcessPresentation{"terminal.fill", "gray", "halvern-icon://remote-access-ssh",
                                        ApplicationIconKind::systemService}));
    // A process can be known yet presented without an icon: empty symbol, clear tint and no path.
    EXPECT_EQ(knownProcessPresentation("CoreParsec"),
              (KnownProcessPresentation{"", "clear", std::nullopt, ApplicationIconKind::noIcon}));
    EXPECT_EQ(knownProcessPresentation("translationd").tint, "#40c8e0");
    // Names compare exactly.
    EXPECT_EQ(knownProcessPresentation("passwordbreachagent"),
              (KnownProcessPresentation{"shield.lefthalf.filled", "indigo", std::nullopt,
                                        ApplicationIconKind::halvernProcess}));
}

TEST_F(BuiltInCatalogue, PresentationsOfObservedIdentifiers) {
    EXPECT_EQ(observedSystemServicePresentation("com.tovesmark.halvern.system.services"),
              (ObservedSystemServicePresentation{"System Services", "gearshape.2.fill", "secondary",
                                                 "halvern-icon://system-services"}));
    EXPECT_EQ(observedSystemServicePresentation("com.tovesmark.halvern.system.location"),
              (ObservedSystemServicePresentation{"Location Services", "location.fill", "purple", std::nullopt}));
    // Unknown identifiers, and ones differing only in case, give nullopt.
    EXPECT_EQ(observedSystemServicePresentation("com.apple.unknownd"), std::nullopt);
    EXPECT_EQ(observedSystemServicePresentation("COM.APPLE.MAIL"), std::nullopt);
    // Names follow the interface language, whichever wording the table holds.
    EXPECT_EQ(observedSystemServicePresentation("com.tovesmark.halvern.system.find-my")->name, "Find My");
    // A daemon identifier can be presented under a user-facing name.
    EXPECT_EQ(observedSystemServicePresentation("com.apple.dataaccess.dataaccessd")->name, "Calendar");
    // This scope holds to the end of the test body, then restores English.
    ScopedLanguage russian(HalvernLanguage::russian);
    EXPECT_EQ(observedSystemServicePresentation("com.tovesmark.halvern.system.find-my")->name, "Локатор");
    EXPECT_EQ(observedSystemServicePresentation("com.tovesmark.halvern.system.unidentified")->name,
              "Неопознанный трафик");
}

TEST_F(BuiltInCatalogue, RowsForIdentifiersFirstSeenInTraffic) {
    const std::string unidentified = "com.tovesmark.halvern.system.unidentified";
    // With a byte count of 0 and an empty store, the unidentified group takes its presentation and
    // its own id as rule identifier, and is allowed.
    auto row = observedApplicationEntry(catalog, unidentified, 0, store);
    EXPECT_EQ(row.name, "Unidentified Traffic");
    EXPECT_EQ(row.symbol, "questionmark.circle.fill");
    EXPECT_EQ(row.tint, "secondary");
    EXPECT_EQ(row.applicationPath, std::nullopt);
    EXPECT_EQ(row.filterRuleIdentifier, unidentified);
    EXPECT_EQ(row.iconKind, ApplicationIconKind::systemService);
    EXPECT_TRUE(row.isAllowed);

    // The old single rule of unowned system traffic decides both groups until they have their own.
    store.set(ruleKey("com.tovesmark.halvern.system-unattributed"), defaults::Value(false));
    // The old key decides the unidentified and services groups but not assets. It stops deciding
    // once a group's own key is set, as the next lines check.
    EXPECT_FALSE(observedApplicationEntry(catalog, unidentified, 0, store).isAllowed);
    EXPECT_FALSE(observedApplicationEntry(catalog, "com.tovesmark.halvern.system.services", 0, store).isAllowed);
    EXPECT_TRUE(observedApplicationEntry(catalog, "com.tovesmark.halvern.system.assets", 0, store).isAllowed);
    store.set(ruleKey(unidentified), defaults::Value(true));
    EXPECT_TRUE(observedApplicationEntry(catalog, unidentified, 0, store).isAllowed);

    row = observedApplicationEntry(catalog, "com.apple.mail", 1234, store);
    EXPECT_EQ(row.name, "Mail");
    EXPECT_EQ(row.applicationPath, "/System/Applications/Mail.app");
    EXPECT_EQ(row.bytes, 1234);

    // No owner, no presentation, new applications not allowed: named by the identifier, blocked. A
    // text stored as its rule is no decision.
    store.set(newApplicationsAllowedKey, defaults::Value(false));
    // Only a boolean value counts. The text "true" leaves the row to the new-applications default,
    // here false.
    store.set(ruleKey("com.example.daemon"), defaults::Value("true"));
    row = observedApplicationEntry(catalog, "com.example.daemon", 5, store);
    EXPECT_EQ(row.name, "com.example.daemon");
    // Without a presentation, the row takes the generic gear symbol.
    EXPECT_EQ(row.symbol, "gearshape.2.fill");
    EXPECT_FALSE(row.isAllowed);

    // An installed bundle turns an observed identifier into an application row, with the bundle's
    // name, path and application styling, and its boolean rule decides.
    const auto url = install("Tool", "com.example.tool");
    store.set(ruleKey("com.example.tool"), defaults::Value(true));
    row = observedApplicationEntry(catalog, "com.example.tool", 7, store);
    EXPECT_EQ(row.name, "Tool");
    EXPECT_EQ(row.symbol, "app.fill");
    EXPECT_EQ(row.tint, "accent");
    EXPECT_EQ(row.applicationPath, url.string());
    EXPECT_EQ(row.iconKind, ApplicationIconKind::application);
    EXPECT_EQ(row.filterRuleIdentifier, "com.example.tool");
    EXPECT_TRUE(row.isAllowed);
}

TEST_F(BuiltInCatalogue, AddedApplicationsKeepTheirFilterIdentity) {
    // An empty store loads as an empty list.
    EXPECT_TRUE(loadAddedApplications(store).empty());
    const std::vector<StoredApplication> added{
        {"com.example.tool", "Tool", "/Applications/Tool.app", std::nullopt, true},
        {"com.tovesmark.halvern.system.airplay", "AirPlay", "", "com.tovesmark.halvern.system.airplay", std::nullopt}};
    // The fifth field is the user's mark: true on the first entry, absent on the second. Both
    // entries round-trip unchanged.
    ASSERT_TRUE(storeAddedApplications(store, added));
    EXPECT_EQ(loadAddedApplications(store), added);

    // The user's own addition keeps its mark; a row that came from traffic has none.
    const auto chosen = added[0].monitoredApplication();
    EXPECT_TRUE(chosen.addedByUser);
    EXPECT_EQ(storedApplication(chosen), added[0]);
    EXPECT_FALSE(added[1].monitoredApplication().addedByUser);

    const auto observed = added[1].monitoredApplication();
    // An empty stored path comes back as nullopt, and converting back gives the empty path again.
    EXPECT_EQ(observed.applicationPath, std::nullopt);
    EXPECT_EQ(observed.filterRuleIdentifier, "com.tovesmark.halvern.system.airplay");
    EXPECT_EQ(storedApplication(observed), added[1]);

    // A list stored before the identity was kept still loads; one that does not decode is empty.
    const std::string older = R"([{"id":"com.example.old","name":"Old","applicationPath":"","extra":1}])";
    // A record with an extra key and no filter identity or mark loads with both absent. The record
    // missing applicationPath fails to decode, and the whole list then loads empty.
    store.set(addedApplicationsKey, defaults::Data(older.begin(), older.end()));
    EXPECT_EQ(loadAddedApplications(store),
              (std::vector<StoredApplication>{{"com.example.old", "Old", "", std::nullopt, std::nullopt}}));
    const std::string broken = R"([{"id":"com.example.old","name":"Old"}])";
    store.set(addedApplicationsKey, defaults::Data(broken.begin(), broken.end()));
    EXPECT_TRUE(loadAddedApplications(store).empty());
}

TEST_F(BuiltInCatalogue, MergeAppendsOnlyNewIdentifiers) {
    const auto row = [](std::string id) {
        MonitoredApplication made;
        made.id = std::move(id);
        return made;
    };
    // Rows of the second list whose id the first lacks are appended in order. "b" is dropped, and
    // both "c" rows stay.
    const auto merged = mergeAddedApplications({row("a"), row("b")}, {row("b"), row("c"), row("c")});
    EXPECT_EQ(idsOf(merged), (std::vector<std::string>{"a", "b", "c", "c"}));
}

} // namespace
} // namespace halvern
