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
#include <sys/mman.h>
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

    // Executable memory that no file backs, as a just-in-time compiler maps it: the helper would refuse this
    // process from then on, and the app tells it so.
    EXPECT_TRUE(sources.appTrusted());
    void* generated =
        ::mmap(nullptr, 65536, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(generated, MAP_FAILED);
    EXPECT_FALSE(sources.appTrusted());
    ::munmap(generated, 65536);
    EXPECT_TRUE(sources.appTrusted());
}

// What the panel, the status item and the settings say, in both languages, whichever part does not run. The
// refused app comes first: only quitting and opening it again mends that.
TEST(FilterEnforcement, EachWarningSaysWhatDoesNotRunAndWhatToDo) {
    const struct {
        FilterEnforcement enforcement;
        const char* english;
        const char* russian;
    } cases[] = {
        {{true, true, true, true, true}, "", ""},
        {{false, false, false, false, false}, "", ""},
        {{true, false, false, false, true},
         "The network filter is turned off: nothing is blocked or counted.",
         "Сетевой фильтр выключен: ничего не блокируется и не учитывается."},
        {{true, true, false, true, true},
         "The network filter is not running: nothing is blocked or counted.",
         "Сетевой фильтр не работает: ничего не блокируется и не учитывается."},
        {{true, true, true, false, true},
         "The traffic service is not running: rule changes are not applied and traffic is not counted.",
         "Служба учёта трафика не работает: изменения правил не применяются, трафик не учитывается."},
        {{true, false, true, true, false},
         "The traffic service refuses this running Halvern (code that no signature covers was found in "
         "it): rule changes are not applied and traffic is not shown. Quit Halvern and open it again.",
         "Служба учёта трафика не принимает запущенный Halvern (в нём найден код, не покрытый "
         "подписью): изменения правил не применяются, трафик не показывается. Закрой Halvern и открой "
         "его снова."},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(test.enforcement.isEnforced(), std::string(test.english).empty()) << test.english;
        L10n::State::shared().setLanguage(HalvernLanguage::russian);
        EXPECT_EQ(test.enforcement.warning(), test.russian);
        L10n::State::shared().setLanguage(HalvernLanguage::english);
        EXPECT_EQ(test.enforcement.warning(), test.english);
    }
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
