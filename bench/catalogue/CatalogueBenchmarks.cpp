#include "app/catalogue/ApplicationHistory.h"
#include "app/platform/workspace/FakeWorkspace.h"
#include "app/platform/workspace/ProcWorkspace.h"
#include "platform/codesign/Signer.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Clock.h"
#include "tests/support/TemporaryRoot.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace halvern {
namespace {

namespace fs = std::filesystem;

// A root of its own, so that the defaults stay inside it.
struct Scratch {
    testing::TemporaryRoot root;
    const fs::path& folder = root.path();
};

fs::path makeBundle(const fs::path& folder, const std::string& name, const std::string& identifier) {
    const auto bundle = folder / (name + ".app");
    fs::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>"
        << identifier
        << "</string><key>CFBundleExecutable</key><string>main</string>"
           "<key>CFBundlePackageType</key><string>APPL</string><key>CFBundleVersion</key><string>1</string>"
           "</dict></plist>\n";
    std::ofstream(bundle / "Contents/MacOS/main") << "#!/bin/sh\n";
    fs::permissions(bundle / "Contents/MacOS/main", fs::perms::owner_all);
    return bundle;
}

// The panel refreshes every row once a second; every 15 s the refresh is a full one: workspace
// look-ups, a probe of every bundle and the cached signature results. 1,000 signed applications, all
// checked already.
void fullHistoryRefresh(benchmark::State& state) {
    Scratch scratch;
    dispatch::TestClock clock; // check results stay fresh however long the run
    std::vector<MonitoredApplication> rows;
    for (int index = 0; index < 1000; ++index) {
        const auto identifier = "com.example.app" + std::to_string(index);
        const auto bundle = makeBundle(scratch.folder / "Applications", "App" + std::to_string(index), identifier);
        if (codesign::signCode(bundle, {identifier, std::nullopt}, std::nullopt) != codesign::Status::success) {
            state.SkipWithError("cannot sign the bundles");
            return;
        }
        MonitoredApplication row;
        row.id = identifier;
        row.name = "App " + std::to_string(index);
        row.applicationPath = bundle.string();
        rows.push_back(std::move(row));
    }
    app::FakeWorkspace workspace;
    ApplicationCatalog catalog(workspace);
    app::InstalledApplicationIcons icons;
    ApplicationHistory history(defaults::Defaults::standard(), catalog, workspace, icons, false,
                               scratch.folder / "icons");
    // A row's first check records the bundle's requirement, which a second check then asks for: refreshed
    // until a full refresh starts no check, as the panel is after its first minute.
    double now = 0;
    for (int round = 0; round < 5; ++round, now += ApplicationHistory::fullRefreshInterval) {
        history.refresh(rows, now);
        if (!history.hasPendingChecks()) {
            break;
        }
        while (history.hasPendingChecks()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
    }
    const auto settled = history.refresh(rows, now);
    if (history.hasPendingChecks() ||
        std::any_of(settled.begin(), settled.end(),
                    [](const auto& row) { return row.availability != ApplicationAvailability::available; })) {
        state.SkipWithError("the bundles did not pass their checks");
        return;
    }
    for (auto _ : state) {
        now += ApplicationHistory::fullRefreshInterval;
        benchmark::DoNotOptimize(history.refresh(rows, now));
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(rows.size()));
}

// One scan of a /proc with 500 processes, 20 of them applications, when nothing changed: what the
// workspace does every second.
void workspaceScan(benchmark::State& state) {
    Scratch scratch;
    const auto proc = scratch.folder / "proc";
    for (int pid = 1; pid <= 500; ++pid) {
        const auto folder = proc / std::to_string(pid);
        fs::create_directories(folder);
        fs::path executable = "/usr/lib/example/daemon" + std::to_string(pid);
        if (pid % 25 == 0) {
            executable = makeBundle(scratch.folder / "Applications", "App" + std::to_string(pid),
                                    "com.example.app" + std::to_string(pid)) /
                         "Contents/MacOS/main";
        }
        fs::create_symlink(executable, folder / "exe");
    }
    app::ProcessScan scan(proc);
    scan.scan();
    for (auto _ : state) {
        benchmark::DoNotOptimize(scan.scan().size());
    }
    state.counters["applications"] = double(scan.current().size());
}

// The same on this machine's own /proc, for comparison.
void workspaceScanOfThisMachine(benchmark::State& state) {
    app::ProcessScan scan;
    scan.scan();
    for (auto _ : state) {
        benchmark::DoNotOptimize(scan.scan().size());
    }
}

BENCHMARK(fullHistoryRefresh)->Unit(benchmark::kMillisecond);
BENCHMARK(workspaceScan)->Unit(benchmark::kMicrosecond);
BENCHMARK(workspaceScanOfThisMachine)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace halvern

// The history answers on the GUI thread: the benchmarks run under a Qt application object.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
