// Real programs of a desktop, attributed by the kernel host and shown as the app shows them: a program
// started from a desktop entry under the entry's name, with its helper process filed under it, and a
// program run in a system service (a control group under system.slice) filed under that service. The
// desktop (entries, copies of curl as its programs, a unit file) lies in the test's temporary root, the
// firewall runs in a network namespace of the test's own. Runs as root; skipped otherwise.
#include "app/catalogue/ApplicationCatalog.h"
#include "app/coordination/built-in/BuiltInCatalogue.h"
#include "app/coordination/built-in/ProgramFiling.h"
#include "app/platform/desktop-entries/DesktopApplications.h"
#include "app/platform/desktop-entries/tests/DesktopFixture.h"
#include "app/platform/settings/Settings.h"
#include "app/platform/workspace/FakeWorkspace.h"
#include "platform/defaults/Defaults.h"
#include "platform/netfilter/FilterConfiguration.h"
#include "shared/bridge/TrafficBridgeUsageReply.h"
#include "tests/end-to-end/support/TrafficBridge.h"
#include "tests/kernel-host/KernelHost.h"
#include "tests/kernel-host/LocalServers.h"
#include "tests/support/Eventually.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

// A service's control group under system.slice of the unified hierarchy, made for the test and removed
// after it (with system.slice when the test made that too).
class SystemSliceService {
public:
    explicit SystemSliceService(const std::string& unit) {
        std::ifstream mounts("/proc/self/mounts");
        std::string device;
        std::string point;
        std::string type;
        std::string rest;
        while (mounts >> device >> point >> type && std::getline(mounts, rest)) {
            if (type == "cgroup2") {
                hierarchy = point;
                break;
            }
        }
        if (hierarchy.empty()) {
            return;
        }
        slice = hierarchy / "system.slice";
        std::error_code error;
        madeSlice = fs::create_directory(slice, error);
        if (error || !fs::create_directory(slice / unit, error) || error) {
            return;
        }
        group = slice / unit;
    }
    ~SystemSliceService() {
        if (!group.empty()) {
            ::rmdir(group.c_str());
        }
        if (madeSlice) {
            ::rmdir(slice.c_str());
        }
    }

    bool isReady() const { return !group.empty(); }
    // A shell line that moves the shell into the service and then runs the program in its place.
    std::string running(const fs::path& program, const std::vector<std::string>& arguments) const {
        std::string line = "echo $$ > '" + (group / "cgroup.procs").string() + "' && exec '" + program.string() + "'";
        for (const auto& argument : arguments) {
            line += " '" + argument + "'";
        }
        return line;
    }

private:
    fs::path hierarchy;
    fs::path slice;
    fs::path group;
    bool madeSlice = false;
};

class DesktopOnTheKernelHost : public ::testing::Test {
protected:
    void SetUp() override {
        if (!enterPrivateNetworkNamespace()) {
            GTEST_SKIP() << "needs root to make a network namespace";
        }
        desktop.emplace(root.path(), "/usr/bin/curl");
        bridge.start();
        ASSERT_NO_FATAL_FAILURE(startKernelHost(root.path() / "logs" / "extension.log", extension));
    }

    static std::vector<std::string> fetch(const std::string& url) {
        return {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*", "--max-time",
                clientTimeLimit, url};
    }

    bool fetches(const fs::path& program, const std::string& url) {
        const auto run = runProgram(program, fetch(url), programPatience);
        return run.exitStatus == 0 && run.standardOutput == "200";
    }

    // The usage reply the app would get: totals by identifier and the registry of what was observed.
    std::optional<TrafficBridgeUsageReply> usage() {
        const auto reply = app.reply(BridgeService::ledger, "usageSince:until:withReply:", {"0", "1e10"});
        return reply ? json::decode<TrafficBridgeUsageReply>(*reply) : std::nullopt;
    }

    TemporaryRoot root;
    std::optional<DesktopFixture> desktop;
    TrafficBridgeHarness bridge{root};
    BridgeClient app = bridge.client("app", applicationIdentity());
    std::unique_ptr<BackgroundProgram> extension;
};

TEST_F(DesktopOnTheKernelHost, ProgramsShowAsTheirApplicationsAndServices) {
    LocalHttpServer server(1000);
    // Chromium as its desktop entry starts it, and its crash reporter beside it.
    const auto entry = app::DesktopApplications::resolveEntry(
        app::DesktopLocations::current(), desktop->at("/usr/share/applications/chromium.desktop"));
    ASSERT_TRUE(entry);
    ASSERT_TRUE(fetches(entry->program, server.url())) << extension->log();
    ASSERT_TRUE(fetches(desktop->at("/usr/lib/chromium/chrome_crashpad_handler"), server.url()));

    // A program run by a system service: the backup service of the desktop's unit files.
    const std::string unit = "halvern-test-" + std::to_string(::getpid()) + ".service";
    desktop->writeText("/lib/systemd/system/" + unit, "[Unit]\nDescription=Nightly Backup Sync\n");
    SystemSliceService service(unit);
    if (!service.isReady()) {
        GTEST_SKIP() << "no unified control-group hierarchy to place a service in";
    }
    const auto wget = desktop->at("/usr/bin/wget");
    auto run = runProgram("/bin/sh", {"-c", service.running(wget, fetch(server.url()))}, programPatience);
    ASSERT_EQ(run.standardOutput, "200") << run.standardError << extension->log();

    const std::string chromium = desktop->identifierOf("/usr/bin/chromium");
    const std::string helper = desktop->identifierOf("/usr/lib/chromium/chrome_crashpad_handler");
    const std::string backup = desktop->identifierOf("/usr/bin/wget");
    // A process that ends before the filter has looked it up may stay unidentified: such a program runs
    // again until the helper has its traffic under its own identity.
    const std::map<std::string, std::function<void()>> again{
        {chromium, [&] { fetches(entry->program, server.url()); }},
        {helper, [&] { fetches(desktop->at("/usr/lib/chromium/chrome_crashpad_handler"), server.url()); }},
        {backup,
         [&] { runProgram("/bin/sh", {"-c", service.running(wget, fetch(server.url()))}, programPatience); }},
    };
    std::optional<TrafficBridgeUsageReply> reply;
    ASSERT_TRUE(eventually([&] {
        reply = usage();
        if (!reply || !reply->ownerRegistry) {
            return false;
        }
        bool complete = reply->ownerRegistry->observations.contains(backup);
        for (const auto& [identifier, run] : again) {
            if (!reply->totalsByIdentifier.contains(identifier)) {
                complete = false;
                run();
            }
        }
        return complete;
    })) << (reply ? *json::encode(*reply) : std::string("no reply")) << extension->log();
    EXPECT_EQ(reply->ownerRegistry->observations.at(backup).soleSystemUnit(), unit);
    EXPECT_EQ(reply->ownerRegistry->observations.at(chromium).soleSystemUnit(), std::nullopt);

    // As the app files and names what the reply holds.
    app::FakeWorkspace workspace;
    ApplicationCatalog catalog{workspace};
    catalog.publishObservedOwners(*reply->ownerRegistry);
    app::Settings standard{std::make_shared<defaults::Defaults>(root.path() / "standard.sqlite", false)};
    const auto shownUnder = [&](const std::string& identifier) {
        return filedRowIdentifier(catalog, identifier).value_or(identifier);
    };
    EXPECT_EQ(shownUnder(chromium), chromium);
    EXPECT_EQ(shownUnder(helper), chromium) << "the helper process is filed under its application";
    EXPECT_EQ(observedApplicationEntry(catalog, chromium, 1, standard).name, "Chromium");
    ASSERT_EQ(shownUnder(backup), std::string(systemUnitRowPrefix) + unit);
    const auto backupRow = observedSystemServicePresentation(shownUnder(backup));
    ASSERT_TRUE(backupRow);
    EXPECT_EQ(backupRow->name, "Nightly Backup Sync");
    // Outside the service the same kind of program is its own row.
    EXPECT_EQ(shownUnder(desktop->identifierOf("/usr/bin/curl")), desktop->identifierOf("/usr/bin/curl"));
}

} // namespace
} // namespace halvern::testing
