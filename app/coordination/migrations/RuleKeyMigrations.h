#pragma once

#include "app/catalogue/MonitoredApplication.h"

#include <vector>

namespace halvern::defaults {
class Defaults;
}

// Carries decisions stored under identifiers that no row uses (per daemon instead of per service
// group, per component instead of per application, under old snapshot identifiers, or one rule for
// all unowned system traffic) over to the identifiers the rows use. Old keys are never removed. The
// every-launch folds give the same result when run twice; the one-time ones set a flag. Run on the
// GUI thread at the coordinator's creation, before the stored rules are applied to the rows.
namespace halvern {

// Every migration below, in the order they must run.
void runRuleKeyMigrations(defaults::Defaults& standardDefaults, const std::vector<MonitoredApplication>& baseline);

void migrateSnapshotRules(defaults::Defaults& standardDefaults, const std::vector<MonitoredApplication>& baseline);
void migrateCodexRule(defaults::Defaults& standardDefaults);
void consolidateFamilySharingRules(defaults::Defaults& standardDefaults);
void consolidateICloudRules(defaults::Defaults& standardDefaults);
void migrateICloudTransportRuleSplit(defaults::Defaults& standardDefaults);
void migrateWifiServiceGrouping(defaults::Defaults& standardDefaults);
void consolidatePhotosRules(defaults::Defaults& standardDefaults);
void consolidateBooksRules(defaults::Defaults& standardDefaults);
void consolidateTestFlightRules(defaults::Defaults& standardDefaults);
void consolidateAppStoreRules(defaults::Defaults& standardDefaults);
void consolidateSpotlightRules(defaults::Defaults& standardDefaults);
void regroupSystemServiceRules(defaults::Defaults& standardDefaults);
void migrateServiceGrouping(defaults::Defaults& standardDefaults);
void migrateSystemTrafficRuleSplit(defaults::Defaults& standardDefaults);
void consolidateHelpRules(defaults::Defaults& standardDefaults);
void consolidateMediaPurchasesRules(defaults::Defaults& standardDefaults);
void consolidateWeatherRules(defaults::Defaults& standardDefaults);

} // namespace halvern
