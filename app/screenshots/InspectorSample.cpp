/*
 * Builds the traffic inspector page for one sample browser application, fed with fixed traffic
 * data. evidence and record assemble source evidence and connection records counted back from one
 * sampling time. sampleReply gathers them into a details reply, and sampleServices gives the page
 * callbacks that answer at once with that reply. inspectorPage constructs the page, lets the event
 * loop build its content, opens a few disclosure groups and then sizes the page.
 */
#include "app/screenshots/InspectorSample.h"

#include "app/inspector/page/ApplicationTrafficInspector.h"
#include "app/inspector/page/InspectorPieces.h"
#include "app/localization/HalvernLanguageSettings.h"
#include "app/screenshots/ScreenshotServices.h"

#include <QApplication>
#include <QScrollArea>

namespace halvern::screenshots {
namespace {

constexpr double sampledAt = 1'797'273'630.0; // 14 December 2026, 18:40:30 UTC

// Owner, executable and provenance are set only when given; passing null for both owner and
// executable yields the unresolved source used below. Every evidence has the process token kind.
TrafficSourceEvidence evidence(const char* signing, const char* owner, const char* executable,
                               const char* provenance = nullptr) {
    TrafficSourceEvidence made;
    made.signingIdentifier = signing;
    if (owner != nullptr) {
        made.ownerIdentifier = owner;
    }
    if (executable != nullptr) {
        made.executablePath = executable;
    }
    if (provenance != nullptr) {
        made.ownershipProvenance = provenance;
    }
    made.tokenKind = "process";
    return made;
}

// lastActivity counts back from sampledAt: minutesAgo 52 puts the updater's connection 3,120
// seconds earlier. owner sets the connection's owner process identifier; the updater record passes
// 4100, the identifier the browser's own records use.
TrafficDetailRecord record(const char* host, TrafficNetworkScope scope, std::int64_t inbound, std::int64_t outbound,
                           std::uint32_t pid, std::optional<TrafficSourceEvidence> source, double minutesAgo,
                           std::optional<std::uint32_t> owner = std::nullopt) {
    TrafficDetailRecord made;
    made.bundleIdentifier = "org.mozilla.firefox";
    if (host != nullptr) {
        made.connection.hostname = host;
    }
    made.connection.scope = scope;
    made.connection.processID = pid;
    made.connection.processGeneration = 1;
    made.connection.ownerProcessID = owner;
    made.source = std::move(source);
    made.inbound = inbound;
    made.outbound = outbound;
    made.lastActivity = sampledAt - minutesAgo * 60;
    return made;
}

TrafficDetailsReply sampleReply() {
    const auto browser = evidence("org.mozilla.firefox", "org.mozilla.firefox", "/usr/lib/firefox/firefox");
    const auto content = evidence("org.mozilla.firefox.plugincontainer", "org.mozilla.firefox",
                                  "/usr/lib/firefox/plugin-container", "verifiedContainment");
    const auto updater = evidence("org.mozilla.updater", "org.mozilla.firefox", "/usr/lib/firefox/updater",
                                  "automaticMultiSignal");
    // No owner and no executable, plus an unresolved reason, so the page has a source whose
    // ownership was never settled.
    auto unresolved = evidence("org.mozilla.firefox", nullptr, nullptr);
    unresolved.unresolvedReason = "resolution-timeout";

    TrafficDetailsReply reply;
    reply.totals["org.mozilla.firefox"] = {1'482'300'000, 96'400'000};
    reply.liveTotals["org.mozilla.firefox"] = {4'210'000, 183'000};
    reply.sampledAt = sampledAt;
    reply.sources = {
        {"org.mozilla.firefox", 1'020'000'000, 61'000'000, browser},
        {"org.mozilla.firefox", 310'000'000, 21'000'000, content},
        {"org.mozilla.firefox", 84'000'000, 2'100'000, updater},
        {"org.mozilla.firefox", 1'900'000, 400'000, unresolved},
    };
    // One host appears in both local and unknown scope, and one record passes no host, so its
    // hostname stays unset.
    reply.records = {
        record("www.youtube.com", TrafficNetworkScope::internet, 640'000'000, 12'000'000, 4121, content, 1),
        record("github.com", TrafficNetworkScope::internet, 118'000'000, 9'400'000, 4100, browser, 3),
        record("download.mozilla.org", TrafficNetworkScope::internet, 84'000'000, 2'100'000, 4388, updater, 52,
               4100),
        record("nas.local", TrafficNetworkScope::local, 212'000'000, 31'000'000, 4100, browser, 12),
        record("nas.local", TrafficNetworkScope::unknown, 3'200'000, 200'000, 4100, browser, 14),
        record("fonts.gstatic.com", TrafficNetworkScope::internet, 9'800'000, 310'000, 4121, content, 6),
        record(nullptr, TrafficNetworkScope::internet, 41'000'000, 2'000'000, 4100, browser, 2),
    };
    reply.policy.recordsDomains = true;
    reply.policy.retentionDays = 7;
    return reply;
}

TrafficInspectorServices sampleServices(app::Settings& settings) {
    TrafficInspectorServices services;
    // The chosen period lives in shared storage, so the period and selectTrafficPeriod callbacks,
    // copied along with the services, see the same value.
    auto period = std::make_shared<TrafficPeriod>(TrafficPeriod::today);
    services.coordinatorExists = [] { return true; };
    services.period = [period] { return *period; };
    services.selectTrafficPeriod = [period](TrafficPeriod chosen) { *period = chosen; };
    services.isTrafficPresentationUpdatesSuspended = [] { return false; };
    services.trafficDetailScope = [](const std::string& identifier) {
        // The scope begins 18 hours, that is 64,800 seconds, before the sampling time.
        return FirewallCoordinator::TrafficDetailScope{{identifier}, false, {}, sampledAt - 18 * 3600};
    };
    services.hasPublishedRules = [] { return true; };
    // Completes synchronously with the same reply, whatever identifiers, flag or time are asked
    // for.
    services.requestTrafficDetails = [](std::vector<std::string>, bool, double,
                                        TrafficInspectorServices::DetailsCompletion completion) {
        completion(sampleReply());
    };
    services.republishRules = [](std::function<void(bool)> completion) { completion(true); };
    services.sendClearDomainHistory = [](std::function<void(bool)> completion) { completion(true); };
    services.settings = &settings;
    return services;
}

} // namespace

std::unique_ptr<QWidget> inspectorPage(ScreenshotServices& shared, bool wholeContent) {
    MonitoredApplication application;
    application.id = "org.mozilla.firefox";
    application.name = "Firefox";
    application.symbol = "globe";
    application.tint = "#e66000";
    auto page = std::make_unique<ApplicationTrafficInspector>(shared.language, sampleServices(shared.settings),
                                                              application, false, [] {});
    // The page's content is built on the next turn of the event loop.
    QApplication::processEvents();
    // opened counts expanded groups other than process groups. It becomes 1 at the first group
    // under a sources- parent and 2 at the next destinations group, so a destinations group met
    // before any sources group stays closed. Every group named processes opens.
    int opened = 0;
    for (auto* group : page->findChildren<inspector::DisclosureGroup*>()) {
        // The first source, the first destination and the process launches, to show what a group holds.
        const auto name = group->parentWidget() != nullptr ? group->parentWidget()->objectName() : QString();
        if ((opened == 0 && name.startsWith(QStringLiteral("sources-"))) ||
            (opened == 1 && name == QStringLiteral("destinations")) || group->objectName() == "processes") {
            group->setExpanded(true);
            opened += group->objectName() == "processes" ? 0 : 1;
        }
    }
    if (wholeContent) {
        auto* scroll = page->findChild<QScrollArea*>(QStringLiteral("body"));
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // heightForWidth gives -1 when the content has no height-for-width layout; the size hint's
        // height is used then.
        const int height = scroll->widget()->heightForWidth(320);
        scroll->setMinimumHeight(height > 0 ? height : scroll->widget()->sizeHint().height());
    } else {
        page->setFixedHeight(534);
    }
    return page;
}

} // namespace halvern::screenshots
