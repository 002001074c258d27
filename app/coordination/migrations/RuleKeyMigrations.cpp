/*
 * Moves stored allow and block decisions from retired identifiers onto the identifiers the rows
 * use, through a chain of steps that runRuleKeyMigrations calls in a fixed order. Most steps go
 * through fold, which ANDs the Booleans of a list of source keys with the target's own Boolean, so
 * a single block among them makes the target blocked. Steps that must not override a later choice
 * by the user are wrapped in once, which keeps a flag key in the same settings store.
 * migrateSnapshotRules works differently: it copies a value of any type from a key derived from
 * the row's name, and only when the row's own key is still empty.
 */
#include "app/coordination/migrations/RuleKeyMigrations.h"

#include "app/coordination/built-in/RuleKeys.h"
#include "app/localization/PhraseCatalogue.h"
#include "app/platform/settings/Settings.h"
#include "foundation/Text.h"
#include "shared/ownership/RuleIdentifiers.h"
#include "shared/ownership/SystemServiceCatalogue.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvern {
namespace {

using Sources = std::initializer_list<std::string_view>;

// Carries the Booleans stored under the sources over to the target: the target's Boolean (when it
// has one) ANDed with every source's. Nothing is written when no source holds a Boolean; the
// sources stay.
template <typename Range>
void fold(app::Settings& store, const Range& sources, std::string_view target) {
    // Stays empty until some source holds a Boolean; value_or(true) lets the first Boolean seed
    // it. For example, sources false and true give false, and sources true and true give true.
    std::optional<bool> result;
    for (const auto& source : sources) {
        // A source with no Boolean is skipped, whether its key is missing or holds another type;
        // the tests store the text "false" and show it decides nothing.
        if (const auto value = storedRule(store, source)) {
            result = result.value_or(true) && *value;
        }
    }
    if (!result) {
        return;
    }
    // A target with no Boolean counts as allowed, so the sources alone decide. For example, target
    // true with a source false writes false; target false with sources true keeps false, so an
    // allow under a source never lifts a block on the target.
    const bool targetValue = storedRule(store, target).value_or(true);
    // The target is written even when its value does not change, so after the first pass it always
    // holds a Boolean.
    store.set(ruleKey(target), *result && targetValue);
}

// A braced list cannot deduce the Range template parameter, so this overload fixes Range to
// initializer_list and lets callers pass literal lists.
void fold(app::Settings& store, Sources sources, std::string_view target) {
    fold<Sources>(store, sources, target);
}

// Runs `migration` unless the flag says it ran; sets the flag afterwards, whatever it found.
template <typename Migration>
void once(app::Settings& store, const std::string& flag, Migration migration) {
    // A missing flag, or one that holds no Boolean, counts as not yet run.
    if (store.boolean(flag).value_or(false)) {
        return;
    }
    migration();
    store.set(flag, true);
}

constexpr std::string_view snapshotPrefix = "com.halvern.snapshot.app.";

// Lowercases the name and turns spaces and slashes into hyphens, leaving every other character;
// for example "Remote Access (SSH)" becomes "remote-access-(ssh)" and "Music/Audio" becomes
// "music-audio".
std::string snapshotSlug(std::string_view name) {
    std::string slug = text::lowercased(name);
    std::replace(slug.begin(), slug.end(), ' ', '-');
    std::replace(slug.begin(), slug.end(), '/', '-');
    return slug;
}

// Members whose grouping came after their rules could be stored per member, before the pairs of the
// shared catalogue.
constexpr std::pair<std::string_view, std::string_view> laterGroupedMembers[] = {
    {"com.apple.rapportd", "com.tovesmark.halvern.system.network-shares-continuity"},
    {"com.apple.icloud.searchpartyd", "com.tovesmark.halvern.system.find-my"},
    {"com.apple.icloud.searchpartyuseragent", "com.tovesmark.halvern.system.find-my"},
    {"com.apple.remoted", "com.tovesmark.halvern.system.connected-devices"},
    {"com.apple.transparencyd", "com.tovesmark.halvern.system.messages-facetime"},
    {"com.apple.rtcreportingd", "com.tovesmark.halvern.system.diagnostics-analytics"},
};

} // namespace

void migrateSnapshotRules(app::Settings& standardDefaults, const std::vector<MonitoredApplication>& baseline) {
    const auto& phrases = L10n::catalogue();
    for (const auto& row : baseline) {
        // A built-in name follows the interface language; the old identifier may have been made from
        // either wording, and the outcome must not depend on the language of this launch.
        std::vector<std::string> names;
        // When the name has a catalogue entry, its English wording is tried first and then its
        // Russian one; a name outside the catalogue is tried only as written.
        if (const auto phrase = phrases.find(row.name); phrase != phrases.end()) {
            names = {std::string(phrase->second.english), std::string(phrase->second.russian)};
        } else {
            names = {row.name};
        }
        for (const auto& name : names) {
            const std::string snapshotIdentifier = std::string(snapshotPrefix) + snapshotSlug(name);
            // The row already uses this identifier, so its key is the old key and there is nothing
            // to move; the next wording is still tried.
            if (snapshotIdentifier == row.id) {
                continue;
            }
            const auto newKey = ruleKey(row.id);
            // Once the row's own key holds any value, whether it was stored earlier or just copied
            // under the first wording, no later wording is consulted, so an existing decision is
            // never overwritten and English wins over Russian.
            if (standardDefaults.object(newKey)) {
                break;
            }
            // The old value is carried over as it is, whatever its type.
            if (const auto old = standardDefaults.object(ruleKey(snapshotIdentifier))) {
                // A text stays a text here, unlike in fold, which only reads Booleans.
                standardDefaults.set(newKey, *old);
            }
        }
    }
}

void migrateCodexRule(app::Settings& standardDefaults) {
    fold(standardDefaults, {"codex"}, "com.openai.codex");
}

void consolidateFamilySharingRules(app::Settings& standardDefaults) {
    fold(standardDefaults, {"com.apple.Family-Settings.extension", "com.apple.askpermissiond"}, "com.apple.familycircled");
}

void consolidateICloudRules(app::Settings& standardDefaults) {
    fold(standardDefaults,
         {"com.apple.iCloudHelper", "com.apple.iCloudNotificationAgent", "com.apple.CloudTelemetryService.xpc",
          "com.apple.nbagent", "com.apple.sbd"},
         "com.apple.cloudd");
}

void migrateICloudTransportRuleSplit(app::Settings& standardDefaults) {
    // The target also appears among the sources; that changes no value, since its Boolean is
    // simply ANDed in twice.
    once(standardDefaults, "halvern.iCloudTransportRuleSplit.v1", [&] {
        fold(standardDefaults,
             {"com.tovesmark.halvern.system.cloud-sync", "com.apple.bird", "com.apple.CloudDocs.iCloudDriveFileProvider",
              "com.apple.cloudd"},
             "com.apple.cloudd");
    });
}

void migrateWifiServiceGrouping(app::Settings& standardDefaults) {
    once(standardDefaults, "halvern.wifiServiceGrouping.v1", [&] {
        fold(standardDefaults, {"com.apple.wifi.WiFiAgent", "com.apple.wifivelocityd"}, "com.apple.wifi.WiFiAgent");
    });
}

void consolidatePhotosRules(app::Settings& standardDefaults) {
    fold(standardDefaults,
         {"com.apple.photolibraryd", "com.apple.photoanalysisd", "com.apple.cloudphotod", "com.apple.mediastream.mstreamd"},
         "com.apple.Photos");
}

void consolidateBooksRules(app::Settings& standardDefaults) {
    fold(standardDefaults, {"com.apple.bookdatastored", "com.apple.bookassetd"}, "com.apple.iBooksX");
}

void consolidateTestFlightRules(app::Settings& standardDefaults) {
    fold(standardDefaults, {"com.apple.TestFlight.ServiceExtension"}, "com.apple.TestFlight");
}

void consolidateAppStoreRules(app::Settings& standardDefaults) {
    fold(standardDefaults,
         {"com.apple.appstoreagent", "com.apple.appstorecomponentsd", "com.apple.FileProviderDaemon.AppStoreService"},
         "com.apple.AppStore");
}

void consolidateSpotlightRules(app::Settings& standardDefaults) {
    fold(standardDefaults, {"com.apple.parsecd", "com.apple.parsec-fbf", "com.apple.ctcategories.service"},
         "com.apple.Spotlight");
}

void regroupSystemServiceRules(app::Settings& standardDefaults) {
    auto& store = standardDefaults;
    fold(store, {"com.apple.webprivacyd"}, "com.apple.Safari");
    fold(store, {"com.apple.FeatureAccessAgent"}, "com.apple.systempreferences");
    fold(store, {"com.apple.assistant_service"}, "com.apple.assistantd");
    fold(store,
         {"com.apple.softwareupdated", "com.apple.mobile.softwareupdated", "com.apple.MobileSoftwareUpdate.CryptegraftService",
          "com.apple.MobileSoftwareUpdate.UpdateBrainService", "com.apple.NRD.UpdateBrainService",
          "com.apple.SoftwareUpdateNotificationManager", "com.apple.XProtectFramework.UpdateService",
          "com.apple.accessoryupdaterd"},
         "com.tovesmark.halvern.system.software-update");
    fold(store,
         {"com.apple.replicatord", "com.apple.CoreDevice.remotepairingd", "com.apple.ndoagent",
          "com.apple.MDRemoteServiceSupport"},
         "com.tovesmark.halvern.system.connected-devices");
    fold(store, {"com.apple.ssh", "com.apple.ssh-keyscan"}, "com.tovesmark.halvern.system.remote-access-ssh");
    fold(store,
         {"com.apple.privatecloudcomputed", "com.apple.intelligencecontextd", "com.apple.intelligenceflowd",
          "com.apple.intelligenceplatformd", "com.apple.generativeexperiencesd", "com.apple.intelligencetasksd"},
         "com.tovesmark.halvern.system.apple-intelligence");
    fold(store,
         {"com.apple.WebKit.Networking", "com.apple.AuthenticationServicesCore.AuthenticationServicesAgent",
          "com.apple.appkit.xpc.openAndSavePanelService", "com.apple.AssetCacheLocatorService", "com.apple.jetpackassetd",
          "com.apple.idleassetsd", "com.apple.managedappdistributiond", "com.apple.managedappdistributionagent"},
         rules::systemServices);
    fold(store, {"com.apple.WalletSettingsExtension"}, "com.halvern.service.wallet");
    fold(store, {"com.apple.netbiosd", "com.apple.CallHistorySyncHelper"},
         "com.tovesmark.halvern.system.network-shares-continuity");
}

void migrateServiceGrouping(app::Settings& standardDefaults) {
    // The table's members come first; the catalogue pairs are sorted, so the pass runs in the same
    // order whatever order systemServiceOwnerPairs yields them in.
    std::vector<std::pair<std::string_view, std::string_view>> pairs(std::begin(laterGroupedMembers),
                                                                     std::end(laterGroupedMembers));
    std::vector<std::pair<std::string_view, std::string_view>> shared;
    for (const auto& [member, group] : systemServiceOwnerPairs()) {
        shared.emplace_back(member, group);
    }
    std::sort(shared.begin(), shared.end());
    pairs.insert(pairs.end(), shared.begin(), shared.end());

    for (const auto& [member, group] : pairs) {
        // Each member has its own flag, so a pair added to either table is folded once at the next
        // launch without redoing the others. The group is listed as a source as well, which leaves
        // its Boolean unchanged.
        once(standardDefaults, "halvern.serviceGrouping.v1." + std::string(member),
             [&] { fold(standardDefaults, {member, group}, group); });
    }
}

void migrateSystemTrafficRuleSplit(app::Settings& standardDefaults) {
    once(standardDefaults, "halvern.systemTrafficRuleSplit.v1", [&] {
        // Only a Boolean under the old key is split; without one, once still sets the flag, so a
        // value stored under the old key later is never split.
        const auto unattributed = storedRule(standardDefaults, rules::systemUnattributed);
        if (!unattributed) {
            return;
        }
        for (const auto group : {rules::systemServices, rules::systemUnidentified}) {
            // Each group gets the old value ANDed with its own, a missing value counting as
            // allowed. For example, old false with services true writes false to both groups, and
            // old true leaves services as stored while writing true to a missing unidentified key.
            const bool value = *unattributed && storedRule(standardDefaults, group).value_or(true);
            standardDefaults.set(ruleKey(group), value);
        }
    });
}

void consolidateHelpRules(app::Settings& standardDefaults) {
    fold(standardDefaults, {"com.apple.helpd"}, "com.apple.helpviewer");
}

void consolidateMediaPurchasesRules(app::Settings& standardDefaults) {
    fold(standardDefaults,
         {"com.apple.itunescloudd", "com.apple.amsaccountsd", "com.apple.amsondevicestoraged", "com.apple.amsengagementd",
          "com.apple.commerce", "com.apple.storekitagent"},
         "com.tovesmark.halvern.system.apple-media-purchases");
}

void consolidateWeatherRules(app::Settings& standardDefaults) {
    fold(standardDefaults,
         {"com.apple.weatherd", "com.apple.weather.menu", "com.apple.weather.widget",
          "com.apple.weather.diagnosticextension", "com.apple.weather.WeatherIntents",
          "com.apple.weather.WeatherAppIntents"},
         "com.apple.weather");
}

// The order matters. Component folds into the system-services rule run before the traffic split,
// so the split ANDs a value that already includes them. The iCloud component consolidation runs
// before the transport split, which folds into the same target.
void runRuleKeyMigrations(app::Settings& standardDefaults, const std::vector<MonitoredApplication>& baseline) {
    migrateSnapshotRules(standardDefaults, baseline);
    migrateCodexRule(standardDefaults);
    consolidateFamilySharingRules(standardDefaults);
    consolidateICloudRules(standardDefaults);
    migrateICloudTransportRuleSplit(standardDefaults);
    migrateWifiServiceGrouping(standardDefaults);
    consolidatePhotosRules(standardDefaults);
    consolidateBooksRules(standardDefaults);
    consolidateTestFlightRules(standardDefaults);
    consolidateAppStoreRules(standardDefaults);
    consolidateSpotlightRules(standardDefaults);
    regroupSystemServiceRules(standardDefaults);
    migrateServiceGrouping(standardDefaults);
    migrateSystemTrafficRuleSplit(standardDefaults);
    consolidateHelpRules(standardDefaults);
    consolidateMediaPurchasesRules(standardDefaults);
    consolidateWeatherRules(standardDefaults);
}

} // namespace halvern
