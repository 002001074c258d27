#include "platform/netfilter/kernel/KernelExtensionMode.h"

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Logger.h"
#include "platform/netfilter/FileChangeWatch.h"
#include "platform/netfilter/FilterConfiguration.h"
#include "platform/paths/Paths.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <linux/capability.h>
#include <memory>
#include <mutex>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace halvern::netfilter::kernel {
namespace {

const Logger& modeLog() {
    static const Logger logger("com.tovesmark.halvern", "kernel-host");
    return logger;
}

// The saved configuration is looked at when it changes, at most this often.
constexpr double configurationCheckSpacing = 0.2;
// How long a starting provider may take to apply its settings before the rules go in regardless.
constexpr double settingsWait = 5.0;

bool hasNetworkAdministration() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

// Everything the extension's kernel mode keeps for the life of the process.
struct KernelMode {
    std::shared_ptr<FilterHost> host;
    KernelHost::Options options;
    dispatch::Queue configurationQueue{"com.tovesmark.halvern.filter-configuration"};
    std::optional<FileChangeWatch> configurationWatch;
    std::unique_ptr<KernelHost> kernel; // the configuration queue's
    bool enabled = false;               // the configuration queue's
    double retryAt = 0;                 // the configuration queue's: uptime of the next start attempt
    std::string startFailure;           // the configuration queue's: why the last start failed (logged once)
    bool ending = false;                // the configuration queue's: the process ends on a signal
};

// How long after a failed start the kernel host is tried again.
constexpr double retryInterval = 5.0;
// How long the orderly stop on a termination signal may take (the last counts handed to the helper included)
// before the process removes its rules itself and ends regardless, so that a service manager can start it
// again.
constexpr double terminationLimit = 5.0;

KernelMode* kernelMode = nullptr; // set once, never released

void checkConfiguration(KernelMode& mode, const std::string& identifier);

void startFailed(KernelMode& mode, const std::string& identifier, const std::string& reason) {
    // Tried again every few seconds: the same reason is logged once.
    if (reason != mode.startFailure) {
        modeLog().error("The kernel host cannot start: {}", reason);
        mode.startFailure = reason;
    }
    mode.configurationQueue.asyncAfter(retryInterval,
                                       [&mode, identifier] { checkConfiguration(mode, identifier); });
}

void enable(KernelMode& mode, const std::string& identifier) {
    mode.retryAt = dispatch::uptimeNow() + retryInterval;
    // The queues first: while another filter holds them the rules are its own, and the provider does not
    // start (nor tells the app it filters).
    std::string error;
    auto queues = KernelHost::bindQueues(error);
    if (!queues) {
        startFailed(mode, identifier, error);
        return;
    }
    // Rules an earlier run left with these queues (it died) point at them: they go before the provider's
    // start.
    KernelRules::remove();
    mode.host->startFilter();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(settingsWait);
    while (!mode.host->currentSettings() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    mode.kernel = KernelHost::start(mode.host, mode.options, std::move(*queues), error);
    if (!mode.kernel) {
        mode.host->stopFilter(StopReason::providerFailed);
        startFailed(mode, identifier, error);
        return;
    }
    mode.startFailure.clear();
}

// Stops filtering: the kernel host hands the provider its last counts and removes the rules, then the provider
// stops. `stopped` runs once the provider has handed over what it counted.
void stopFiltering(KernelMode& mode, StopReason reason, std::function<void()> stopped = {}) {
    mode.kernel.reset();
    mode.host->stopFilter(reason, std::move(stopped));
}

void checkConfiguration(KernelMode& mode, const std::string& identifier) {
    if (mode.ending) {
        return;
    }
    // Only a configuration read whole turns the provider off (or the file gone): a read that fails, as of a
    // file being rewritten in place, changes nothing.
    const auto read = readFilterConfiguration();
    if (!read.conclusive()) {
        return;
    }
    const auto& configuration = read.configuration;
    const bool enabled = configuration && configuration->enablesProvider(identifier);
    if (enabled == mode.enabled) {
        // A kernel host that could not start is tried again while the configuration enables it.
        if (enabled && !mode.kernel && dispatch::uptimeNow() >= mode.retryAt) {
            enable(mode, identifier);
        }
        return;
    }
    mode.enabled = enabled;
    if (enabled) {
        enable(mode, identifier);
    } else {
        stopFiltering(mode,
                      configuration ? StopReason::configurationDisabled : StopReason::configurationRemoved);
    }
}

int terminationPipe[2] = {-1, -1};

void noteTermination(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(terminationPipe[1], &byte, 1);
}

// Set once: the provider has handed over what it counted.
struct HandedOver {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false; // behind mutex

    void set() {
        std::lock_guard lock(mutex);
        done = true;
        changed.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return done; });
    }
};

// SIGTERM and SIGINT end the process once the filter has stopped, what it counted has reached the helper and
// its rules are gone: within `terminationLimit` whatever the host, the configuration queue or the helper is
// doing, the watchdog ending it then (its rules removed, if they are still its own). SIGKILL cannot be
// caught, and then the rules' queue bypass keeps the machine's traffic flowing until the next start removes
// them.
void stopOnTermination(KernelMode& mode) {
    if (::pipe2(terminationPipe, O_CLOEXEC) != 0) {
        return;
    }
    std::thread([&mode] {
        char byte = 0;
        while (::read(terminationPipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::duration<double>(terminationLimit));
            const bool rulesHeld = KernelRules::installedHere();
            modeLog().error(
                "The extension did not finish stopping within {:.0f} s of the termination signal (what it "
                "counted may not all have reached the helper): it {}ends",
                terminationLimit, rulesHeld ? "removes its rules and " : "");
            if (rulesHeld) {
                KernelRules::remove();
            }
            ::_exit(0);
        }).detach();
        const double signalled = dispatch::uptimeNow();
        const auto handedOver = std::make_shared<HandedOver>();
        mode.configurationQueue.sync([&mode, handedOver] {
            mode.ending = true;
            stopFiltering(mode, StopReason::userInitiated, [handedOver] { handedOver->set(); });
        });
        const double rulesGone = dispatch::uptimeNow() - signalled;
        // The helper's answer (or its time-out) ends this wait; the watchdog bounds it.
        handedOver->wait();
        modeLog().log(
            "Content-filter extension ends on a termination signal, {:.2f} s after it (its rules gone after "
            "{:.2f} s), what it counted handed to the helper",
            dispatch::uptimeNow() - signalled, rulesGone);
        ::_exit(0);
    }).detach();
    struct sigaction action {};
    action.sa_handler = noteTermination;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

} // namespace

bool startKernelExtensionMode(const std::string& identifier, FilterHost::ProviderFactory factory,
                              const KernelHost::Options& options) {
    if (kernelMode != nullptr) {
        return true;
    }
    if (!hasNetworkAdministration()) {
        modeLog().error("Filtering the machine's traffic needs root or CAP_NET_ADMIN");
        return false;
    }
    // An earlier run that died left its rules: while nothing reads their queue they let traffic pass, but
    // they go now, before anything else. Rules whose queues another filter holds are that filter's: they
    // stay.
    if (std::string held; KernelHost::queuesHeldElsewhere(held)) {
        modeLog().error(
            "Another filter holds the flow queues of this network namespace ({}): its rules stay, and this "
            "one filters once they are free",
            held);
    } else {
        KernelRules::remove();
    }

    auto* mode = new KernelMode;
    mode->host = FilterHost::create(std::move(factory));
    mode->options = options;
    kernelMode = mode;
    // Before anything is started: a signal at any moment from now on stops what was.
    stopOnTermination(*mode);
    mode->configurationWatch.emplace(paths::filterConfigurationFile(), mode->configurationQueue,
                                     configurationCheckSpacing,
                                     [mode, identifier] { checkConfiguration(*mode, identifier); });
    modeLog().log("Content-filter extension {} filters the machine's traffic once its configuration enables it",
                  identifier);
    return true;
}

} // namespace halvern::netfilter::kernel
