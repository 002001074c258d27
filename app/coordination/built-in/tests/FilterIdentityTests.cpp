/*
 * Checks which identifier the extension files each row under, and whether blocking a row blocks
 * the matching traffic. publication rebuilds a blocked row's published set from filterIdentity,
 * coveredIdentifiers and systemServiceMembers. process builds a traffic source from a signing
 * identifier and an optional owning application, and isBlocked tests it against that set.
 */
#include "app/coordination/built-in/BuiltInCatalogue.h"
#include "app/coordination/built-in/SystemServiceGrouping.h"
#include "app/coordination/built-in/tests/BuiltInFixture.h"
#include "shared/ownership/TrafficSourceIdentity.h"

#include <algorithm>

namespace halvern {
namespace {

using namespace halvern::testing;
using FilterIdentity = BuiltInFixture;

// Builds a bare row with only id, icon kind, path and rule identifier set; every other field keeps
// its default.
MonitoredApplication row(std::string id, ApplicationIconKind kind, std::optional<std::string> path = std::nullopt,
                         std::optional<std::string> ruleIdentifier = std::nullopt) {
    MonitoredApplication made;
    made.id = std::move(id);
    made.iconKind = kind;
    made.applicationPath = std::move(path);
    made.filterRuleIdentifier = std::move(ruleIdentifier);
    return made;
}

// What a blocked row publishes: each identifier with what its rule covers and the group's members.
RuleIdentifierSet publication(const MonitoredApplication& blocked) {
    // Nothing is published for a row without a filter identity, so such a row blocks no traffic.
    RuleIdentifierSet rules;
    const auto identity = filterIdentity(blocked);
    if (identity) {
        for (const auto& identifier : coveredIdentifiers(*identity)) {
            rules.insert(identifier);
        }
        for (const auto& identifier : systemServiceMembers(*identity)) {
            rules.insert(identifier);
        }
    }
    return rules;
}

// Only the owner's identifier varies between calls; its path is fixed.
TrafficSourceIdentity process(std::string signingIdentifier, std::optional<std::string> owner = std::nullopt) {
    TrafficSourceIdentity identity;
    identity.signingIdentifier = std::move(signingIdentifier);
    if (owner) {
        identity.owner = ApplicationOwner{*owner, "/Applications/Owner.app"};
    }
    return identity;
}

TEST_F(FilterIdentity, IsTheIdentifierTheExtensionFilesTheRowUnder) {
    // These bundles are written but not installed, so the workspace does not know them and rows
    // reach them only through their path.
    const auto photos = bundle("Photos", "com.apple.Photos");
    const auto upper = bundle("Loud", "com.example.loud", ".APP");
    const auto folder = bundle("Pane", "com.example.pane", ".prefPane");
    using Kind = ApplicationIconKind;
    // Grouped applications resolve through the shared catalogue, installed or not. Other
    // application rows need a path to an ".app" bundle, whose case is ignored, while a ".prefPane"
    // folder gives none. A service or process row's path gives no identity. The unattributed group
    // has none despite its rule identifier.
    const std::pair<MonitoredApplication, std::optional<std::string>> cases[] = {
        // Installed or not, an application the shared catalogue groups is known by its group.
        {row("com.apple.Notes", Kind::application, "/x/Notes.app", "com.apple.Notes"),
         "com.tovesmark.halvern.system.notes"},
        {row("com.apple.Notes", Kind::application), "com.tovesmark.halvern.system.notes"},
        {row("com.apple.findmy", Kind::application), "com.tovesmark.halvern.system.find-my"},
        {row("com.adobe.acc.AdobeCreativeCloud", Kind::application),
         "com.tovesmark.halvern.category.adobe-creative-cloud-services"},
        {row("com.apple.appstored", Kind::application), "com.apple.AppStore"},
        {row("com.apple.Safari", Kind::application, std::nullopt, "com.apple.Safari"), "com.apple.Safari"},
        // Any other application row needs its application.
        {row("com.tdesktop.Telegram", Kind::application), std::nullopt},
        {row("com.example.loud", Kind::application, upper.string()), "com.example.loud"},
        {row("com.example.pane", Kind::application, folder.string()), std::nullopt},
        // The path of a service or process row is its icon, not the application it stands for.
        {row("com.halvern.service.media-library", Kind::systemService, photos.string()), std::nullopt},
        {row("com.halvern.process.webprivacyd", Kind::systemService, photos.string()), std::nullopt},
        {row("com.halvern.service.cloud-sync", Kind::systemService), std::nullopt},
        // The extension files the Wallet settings extension under the Wallet row's own identifier.
        {row("com.halvern.service.wallet", Kind::systemService, "/x/pref_wallet.icns"), "com.halvern.service.wallet"},
        {row("com.tovesmark.halvern.system.airplay", Kind::systemService), "com.tovesmark.halvern.system.airplay"},
        {row("com.tovesmark.halvern.system-unattributed", Kind::systemService, std::nullopt,
             "com.tovesmark.halvern.system-unattributed"),
         std::nullopt},
    };
    // A row is enforceable exactly when it has an identity, so each case checks both.
    for (const auto& [application, expected] : cases) {
        EXPECT_EQ(filterIdentity(application), expected) << application.id;
        EXPECT_EQ(isEnforceable(application), expected.has_value()) << application.id;
    }
    // The bundle at the path is read only for application rows.
    EXPECT_EQ(effectiveBundleIdentifier(row("x", Kind::application, photos.string())), "com.apple.Photos");
    EXPECT_EQ(effectiveBundleIdentifier(row("x", Kind::systemService, photos.string())), std::nullopt);
}

TEST_F(FilterIdentity, BlockingABuiltInRowBlocksItsTraffic) {
    // Only the Notes bundle is installed; the other rows resolve through their groups.
    install("Notes", "com.apple.Notes");
    const auto rows = baselineApplications(catalog);
    const auto blocked = [&](std::string_view id, const TrafficSourceIdentity& source) {
        const auto found = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.id == id; });
        EXPECT_NE(found, rows.end()) << id;
        return found != rows.end() && source.isBlocked(publication(*found));
    };
    // Each source must be caught by the row's publication: the row's own process, an extension, a
    // helper whose owner is the application, or a member the catalogue files under the group. An
    // unrelated application must pass.
    EXPECT_TRUE(blocked("com.apple.Notes", process("com.apple.Notes")));
    EXPECT_TRUE(blocked("com.apple.Notes", process("com.apple.Notes.WidgetExtension")));
    EXPECT_TRUE(blocked("com.apple.Notes", process("com.example.notes-helper", "com.apple.Notes")));
    EXPECT_TRUE(blocked("com.apple.findmy", process("com.apple.findmy")));
    EXPECT_TRUE(blocked("com.apple.findmy", process("com.apple.icloud.searchpartyd")));
    EXPECT_TRUE(blocked("com.adobe.acc.AdobeCreativeCloud", process("com.adobe.acc.AdobeCreativeCloud")));
    EXPECT_TRUE(blocked("com.adobe.acc.AdobeCreativeCloud", process("com.adobe.AdobeIPCBroker")));
    EXPECT_TRUE(blocked("com.halvern.service.wallet", process("com.apple.WalletSettingsExtension")));
    EXPECT_FALSE(blocked("com.apple.Notes", process("com.apple.Safari")));
}

// Every switch of the built-in list either blocks the traffic of what it names or is not offered.
TEST_F(FilterIdentity, EveryEnforceableBuiltInRowBlocksItsOwnIdentifier) {
    // Rows that are not enforceable are skipped, since they are not offered as switches. For the
    // rest, the row's own id must be caught and an unrelated identifier must not.
    for (const auto& application : baselineApplications(catalog)) {
        if (!isEnforceable(application)) {
            continue;
        }
        const auto rules = publication(application);
        EXPECT_TRUE(process(application.id).isBlocked(rules)) << application.id;
        EXPECT_FALSE(process("com.example.bystander").isBlocked(rules)) << application.id;
    }
}

} // namespace
} // namespace halvern
