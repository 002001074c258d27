#pragma once

#include "app/catalogue/MonitoredApplication.h"

#include <vector>

namespace halvern::app {
class Settings;
}

// Carries decisions stored under identifiers that no row uses (per daemon instead of per service
// group, per component instead of per application, under old snapshot identifiers, or one rule for
// all unowned system traffic) over to the identifiers the rows use. Old keys are never removed. The
// every-launch folds give the same result when run twice; the one-time ones set a flag. Run on the
// GUI thread at the coordinator's creation, before the stored rules are applied to the rows.
namespace halvern {

// Every migration below, in the order they must run.
void runRuleKeyMigrations(app::Settings& standardDefaults, const std::vector<MonitoredApplication>& baseline);

void migrateSnapshotRules(app::Settings& standardDefaults, const std::vector<MonitoredApplication>& baseline);
void migrateCodexRule(app::Settings& standardDefaults);
void consolidateFamilySharingRules(app::Settings& standardDefaults);
void consolidateICloudRules(app::Settings& standardDefaults);
void migrateICloudTransportRuleSplit(app::Settings& standardDefaults);
void migrateWifiServiceGrouping(app::Settings& standardDefaults);
void consolidatePhotosRules(app::Settings& standardDefaults);
void consolidateBooksRules(app::Settings& standardDefaults);
void consolidateTestFlightRules(app::Settings& standardDefaults);
void consolidateAppStoreRules(app::Settings& standardDefaults);
void consolidateSpotlightRules(app::Settings& standardDefaults);
void regroupSystemServiceRules(app::Settings& standardDefaults);
void migrateServiceGrouping(app::Settings& standardDefaults);
void migrateSystemTrafficRuleSplit(app::Settings& standardDefaults);
void consolidateHelpRules(app::Settings& standardDefaults);
void consolidateMediaPurchasesRules(app::Settings& standardDefaults);
void consolidateWeatherRules(app::Settings& standardDefaults);

} // namespace halvern
