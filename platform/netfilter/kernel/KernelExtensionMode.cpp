#include "platform/netfilter/kernel/KernelExtensionMode.h"

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Logger.h"
#include "platform/netfilter/FileChangeWatch.h"
#include "platform/netfilter/FilterConfiguration.h"
#include "platform/paths/Paths.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <linux/capability.h>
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
    bool ending = false;                // the configuration queue's: the process ends on a signal
};

// How long after a failed start the kernel host is tried again.
constexpr double retryInterval = 5.0;
// How long the orderly stop on a termination signal may take before the process removes its rules itself and ends
// regardless, so that a service manager can start it again.
constexpr double terminationLimit = 5.0;

KernelMode* kernelMode = nullptr; // set once, never released

void checkConfiguration(KernelMode& mode, const std::string& identifier);

void enable(KernelMode& mode, const std::string& identifier) {
    mode.retryAt = dispatch::uptimeNow() + retryInterval;
    mode.host->startFilter();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(settingsWait);
    while (!mode.host->currentSettings() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string error;
    mode.kernel = KernelHost::start(mode.host, mode.options, error);
    if (!mode.kernel) {
        modeLog().error("The kernel host cannot start: {}", error);
        mode.host->stopFilter(StopReason::providerFailed);
        mode.configurationQueue.asyncAfter(retryInterval,
                                           [&mode, identifier] { checkConfiguration(mode, identifier); });
    }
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
        mode.kernel.reset();
        mode.host->stopFilter(configuration ? StopReason::configurationDisabled : StopReason::configurationRemoved);
    }
}

int terminationPipe[2] = {-1, -1};

void noteTermination(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(terminationPipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the process only after the rules are gone, within `terminationLimit` whatever the host
// or the configuration queue is doing; SIGKILL cannot be caught, and then the rules' queue bypass keeps the
// machine's traffic flowing until the next start removes them.
void removeRulesOnTermination(KernelMode& mode) {
    if (::pipe2(terminationPipe, O_CLOEXEC) != 0) {
        return;
    }
    std::thread([&mode] {
        char byte = 0;
        while (::read(terminationPipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::duration<double>(terminationLimit));
            modeLog().error("The kernel host did not stop within {:.0f} s of the termination signal: the extension "
                            "removes its rules and ends",
                            terminationLimit);
            KernelRules::remove();
            ::_exit(0);
        }).detach();
        const double signalled = dispatch::uptimeNow();
        mode.configurationQueue.sync([&mode] {
            mode.ending = true;
            mode.kernel.reset();
        });
        modeLog().log("Content-filter extension ends on a termination signal, {:.2f} s after it",
                      dispatch::uptimeNow() - signalled);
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
    // they go now, before anything else.
    KernelRules::remove();

    auto* mode = new KernelMode;
    mode->host = FilterHost::create(std::move(factory));
    mode->options = options;
    mode->configurationWatch.emplace(paths::filterConfigurationFile(), mode->configurationQueue,
                                     configurationCheckSpacing,
                                     [mode, identifier] { checkConfiguration(*mode, identifier); });
    kernelMode = mode;
    removeRulesOnTermination(*mode);
    modeLog().log("Content-filter extension {} filters the machine's traffic once its configuration enables it",
                  identifier);
    return true;
}

} // namespace halvern::netfilter::kernel
