#include "app/coordination/enforcement/FilterEnforcementMonitor.h"
#include "app/localization/L10n.h"
#include "app/platform/test-support/QtTestSupport.h"
#include "platform/defaults/Defaults.h"
#include "platform/netfilter/FilterConfiguration.h"
#include "platform/paths/Paths.h"
#include "shared/records/ExtensionFilterStatus.h"
#include "tests/support/TemporaryRoot.h"

#include <QSignalSpy>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace halvern {
namespace {

// A listening socket where the helper's ledger service would be.
class Listener {
public:
    explicit Listener(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(descriptor, 4), 0);
    }
    ~Listener() { ::close(descriptor); }

private:
    int descriptor = -1;
};

// What each part of this machine tells, under a temporary root: the filter configuration, the
// extension's record in the group suite, the helper's socket.
TEST(FilterEnforcement, EachPartIsSeenAsItReallyIs) {
    testing::TemporaryRoot root;
    const auto suite = defaults::Defaults::suite(paths::applicationGroupIdentifier);
    ASSERT_TRUE(suite);
    const auto sources = FilterEnforcementMonitor::systemSources(suite);
    EXPECT_FALSE(sources.filterConfigured());
    EXPECT_FALSE(sources.extensionFiltering());
    EXPECT_FALSE(sources.helperRunning());

    netfilter::FilterConfiguration configuration;
    configuration.filterDataProviderBundleIdentifier = "com.tovesmark.halvern.Proxy";
    configuration.enabled = true;
    ASSERT_TRUE(netfilter::saveFilterConfiguration(configuration));
    EXPECT_TRUE(sources.filterConfigured());
    configuration.enabled = false;
    ASSERT_TRUE(netfilter::saveFilterConfiguration(configuration));
    EXPECT_FALSE(sources.filterConfigured());

    // This process plays the extension, which writes the suite as the suite's owner.
    const auto store = [&](bool filtering, std::int64_t startShift) {
        auto status = ExtensionFilterStatus::ofThisProcess(filtering, 1000);
        status->process.startTime += startShift;
        const auto text = json::encode(*status);
        ASSERT_TRUE(
            suite->set(defaults::Data(text->begin(), text->end()), ExtensionFilterStatus::defaultsKey));
    };
    store(true, 0);
    EXPECT_TRUE(sources.extensionFiltering());
    store(false, 0);
    EXPECT_FALSE(sources.extensionFiltering());
    // A record left by an earlier process with the same pid.
    store(true, 1);
    EXPECT_FALSE(sources.extensionFiltering());
    ASSERT_TRUE(suite->set(defaults::Data{'{'}, ExtensionFilterStatus::defaultsKey));
    EXPECT_FALSE(sources.extensionFiltering());

    {
        Listener helper(paths::serviceSocket("group.com.tovesmark.halvern.trafficbridge"));
        EXPECT_TRUE(sources.helperRunning());
    }
    EXPECT_FALSE(sources.helperRunning()) << "a socket nobody listens on";
}

TEST(FilterEnforcement, TheMonitorTellsEachChangeOnce) {
    std::atomic<bool> filtering = true;
    FilterEnforcementMonitor::Sources sources;
    sources.filterConfigured = [] { return true; };
    sources.extensionFiltering = [&] { return filtering.load(); };
    sources.helperRunning = [] { return true; };
    FilterEnforcementMonitor monitor(sources);
    QSignalSpy changes(&monitor, &FilterEnforcementMonitor::enforcementChanged);
    EXPECT_TRUE(monitor.enforcement().isEnforced()) << "nothing seen yet";

    monitor.start();
    ASSERT_TRUE(testing::processEventsUntil([&] { return changes.count() == 1; }));
    EXPECT_TRUE(monitor.enforcement().isEnforced());
    EXPECT_TRUE(monitor.enforcement().warning().empty());

    monitor.check();
    testing::processEventsUntil([] { return false; }, 0.1);
    EXPECT_EQ(changes.count(), 1) << "the same again tells nothing";

    filtering = false;
    monitor.check();
    ASSERT_TRUE(testing::processEventsUntil([&] { return changes.count() == 2; }));
    EXPECT_FALSE(monitor.enforcement().isEnforced());
    L10n::State::shared().setLanguage(HalvernLanguage::russian);
    EXPECT_EQ(monitor.enforcement().warning(),
              "Сетевой фильтр не работает: ничего не блокируется и не учитывается.");
    L10n::State::shared().setLanguage(HalvernLanguage::english);
    EXPECT_EQ(monitor.enforcement().warning(),
              "The network filter is not running: nothing is blocked or counted.");
}

} // namespace
} // namespace halvern
