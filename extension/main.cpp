// com.tovesmark.halvern.Proxy: the content-filter system extension. The process hands itself to the system,
// which runs the filter provider while the saved filter configuration enables it.
//
// The system is one of two hosts: by default the one that takes flows from a driver on its control socket
// (tests, the demo); with --kernel, or the Boolean setting KernelHost of the extension's defaults, the one
// that brings the machine's own connections through the kernel (root or CAP_NET_ADMIN). That host lets
// loopback traffic pass unless --filter-loopback or the setting KernelHostFiltersLoopback asks otherwise;
// --without-bpf has it find every sender through /proc, as on a kernel that refuses its BPF programs.
#include "extension/ExportedFunctions.h"
#include "extension/FilterStatusRecord.h"
#include "extension/provider/AppProxyProvider.h"
#include "platform/codesign/RuntimeIntegrity.h"
#include "platform/dispatch/Queue.h"
#include "platform/defaults/Defaults.h"
#include "platform/netfilter/ExtensionHost.h"
#include "platform/netfilter/kernel/KernelExtensionMode.h"

#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <string_view>

using namespace halvern;

namespace {

constexpr const char* extensionIdentifier = HALVERN_EXTENSION_IDENTIFIER;

// The provider reaches the helper only through the exported functions.
AppProxyProvider::Dependencies exportedFunctions() {
    AppProxyProvider::Dependencies dependencies;
    dependencies.readRules = [](const std::string& heldRevision, bridge::RulesAnswerReply reply) {
        auto* pending = new bridge::RulesAnswerReply(std::move(reply));
        HalvernReadTrafficAccessRulesUnlessRevision(
            heldRevision.c_str(),
            [](void* context, bool unchanged, const uint8_t* document, size_t length) {
                const std::unique_ptr<bridge::RulesAnswerReply> replied(
                    static_cast<bridge::RulesAnswerReply*>(context));
                bridge::RulesAnswer answer;
                answer.unchanged = unchanged;
                if (document != nullptr) {
                    answer.document.emplace(document, document + length);
                }
                (*replied)(std::move(answer));
            },
            pending);
    };
    dependencies.deliverEvents = [](std::vector<std::uint8_t> events, bridge::DeliveryReply reply) {
        auto* pending = new bridge::DeliveryReply(std::move(reply));
        HalvernDeliverTrafficLedgerEvents(
            events.data(), events.size(),
            [](void* context, bool ok, const HalvernTrafficBridgeError* error) {
                const std::unique_ptr<bridge::DeliveryReply> replied(
                    static_cast<bridge::DeliveryReply*>(context));
                std::optional<bridge::BridgeError> failure;
                if (error != nullptr) {
                    failure =
                        bridge::BridgeError{error->domain ? error->domain : "", error->code,
                                            error->localizedDescription ? error->localizedDescription : ""};
                }
                (*replied)(ok, std::move(failure));
            },
            pending);
    };
    dependencies.filterStateChanged = recordFilterStatus;
    return dependencies;
}

struct HostChoice {
    bool kernel = false;
    bool filterLoopback = false;
    bool senderPrograms = true;
};

std::optional<HostChoice> chooseHost(int argc, char** argv) {
    HostChoice choice;
    if (const auto settings = defaults::Defaults::suite(extensionIdentifier)) {
        choice.kernel = settings->boolean("KernelHost").value_or(false);
        choice.filterLoopback = settings->boolean("KernelHostFiltersLoopback").value_or(false);
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--kernel") {
            choice.kernel = true;
        } else if (argument == "--filter-loopback") {
            choice.filterLoopback = true;
        } else if (argument == "--without-bpf") {
            choice.senderPrograms = false;
        } else {
            return std::nullopt;
        }
    }
    return choice;
}

} // namespace

int main(int argc, char** argv) {
    codesign::makeProcessNonDumpable(); // before anything else: no process of the same user may attach
    // The allocator would give each new thread (the queues' pool makes and ends them as work comes) an arena of
    // its own, up to eight a core, each keeping the memory it once held: two serve this process's few busy threads.
    ::mallopt(M_ARENA_MAX, 2);
    // Blocks of 128 KiB and more are mapped apart and go back to the system when freed. Left to itself, the
    // allocator raises that bound to the largest block freed so far (up to 32 MiB): the kernel's type information,
    // several megabytes read for each BPF object loaded at start, would then stay in the heap for good, or not,
    // as the start's timing has it.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    const auto choice = chooseHost(argc, argv);
    if (!choice) {
        std::fputs("usage: com.tovesmark.halvern.Proxy [--kernel [--filter-loopback] [--without-bpf]]\n", stderr);
        return EXIT_FAILURE;
    }
    const auto factory = [] { return AppProxyProvider::create(exportedFunctions()); };
    const bool started =
        choice->kernel ? netfilter::kernel::startKernelExtensionMode(extensionIdentifier, factory,
                                                                     {.filterLoopback = choice->filterLoopback,
                                                                      .senderPrograms = choice->senderPrograms})
                       : netfilter::startSystemExtensionMode(extensionIdentifier, factory);
    if (!started) {
        return EXIT_FAILURE;
    }
    dispatch::dispatchMain();
}
