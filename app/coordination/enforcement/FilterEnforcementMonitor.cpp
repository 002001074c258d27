/*
 * Builds this machine's readers of filter state and runs them as repeated looks. The timer or a
 * direct check starts a look on the private queue, which fills a FilterEnforcement and hands it
 * back through a main-thread binding to take. Take stores it and signals only when it differs from
 * the last one. The looking flag, used only on the GUI thread, keeps at most one look in flight,
 * and a check that arrives meanwhile is dropped rather than queued.
 */
#include "app/coordination/enforcement/FilterEnforcementMonitor.h"

#include "app/coordination/enforcement/OwnStanding.h"
#include "app/coordination/filter-service/NetworkFilterService.h"
#include "app/platform/main-thread/MainThread.h"
#include "platform/defaults/Defaults.h"
#include "platform/netfilter/FilterConfiguration.h"
#include "platform/xpc/Connection.h"
#include "shared/bridge/TrafficBridgeContract.h"
#include "shared/records/ExtensionFilterStatus.h"

#include <string>
#include <sys/stat.h>

namespace halvern {

FilterEnforcementMonitor::Sources
FilterEnforcementMonitor::systemSources(std::shared_ptr<defaults::Defaults> groupSuite) {
    Sources sources;
    sources.filterConfigured = [] {
        const auto configuration = netfilter::loadFilterConfiguration();
        return configuration && configuration->enablesProvider(NetworkFilterService::extensionIdentifier);
    };
    sources.extensionFiltering = [groupSuite] {
        if (!groupSuite) {
            return false;
        }
        const auto data = groupSuite->data(ExtensionFilterStatus::defaultsKey);
        const auto status = data ? json::decode<ExtensionFilterStatus>(std::string_view(
                                       reinterpret_cast<const char*>(data->data()), data->size()))
                                 : std::nullopt;
        // Only the owner of the suite's database writes it directly (root in an installation); the
        // helper's service writes nothing else for a program of the user.
        struct stat database {};
        // The record is judged against the uid that owns the suite's database, which
        // isFilteringNow receives. A missing suite, a missing record, JSON that does not decode or
        // a failed stat all read as not filtering.
        if (!status || ::stat(groupSuite->databaseFile().c_str(), &database) != 0) {
            return false;
        }
        return status->isFilteringNow(database.st_uid);
    };
    sources.helperRunning = [] {
        return xpc::Connection::serviceTakesConnections(std::string(trafficbridge::ledgerServiceName));
    };
    sources.refusal = [] { return OwnStanding::ofThisProcess().refusal(); };
    return sources;
}

FilterEnforcementMonitor::FilterEnforcementMonitor(Sources sources, QObject* parent)
    : QObject(parent), sources(std::make_shared<const Sources>(std::move(sources))) {
    timer.setInterval(intervalMilliseconds);
    connect(&timer, &QTimer::timeout, this, &FilterEnforcementMonitor::check);
}

FilterEnforcementMonitor::~FilterEnforcementMonitor() {
    // A look still running touches only its sources, which it holds.
    stop();
}

void FilterEnforcementMonitor::start() {
    if (!timer.isActive()) {
        timer.start();
        // The first look happens right away instead of after one interval; calling start while the
        // timer is already active does nothing.
        check();
    }
}

void FilterEnforcementMonitor::stop() {
    timer.stop();
}

void FilterEnforcementMonitor::check() {
    if (looking) {
        return;
    }
    looking = true;
    auto answer = app::MainThread::bind(this, [this](FilterEnforcement seen) { take(seen); });
    queue.async([sources = sources, answer]() mutable {
        FilterEnforcement seen;
        seen.checked = true;
        // An empty std::function reads as false, so a Sources without a reader reports that part
        // as not running.
        seen.filterConfigured = sources->filterConfigured && sources->filterConfigured();
        seen.extensionFiltering = sources->extensionFiltering && sources->extensionFiltering();
        seen.helperRunning = sources->helperRunning && sources->helperRunning();
        if (seen.helperRunning && sources->refusal) {
            seen.refusal = sources->refusal();
        }
        answer(seen);
    });
}

void FilterEnforcementMonitor::take(FilterEnforcement seen) {
    looking = false;
    // Equal looks emit nothing, so listeners hear only changes. The first look still differs from
    // the default current, because its checked is true.
    if (seen == current) {
        return;
    }
    current = seen;
    Q_EMIT enforcementChanged(current);
}

} // namespace halvern
