/*
 * Supplies network filter services whose system-extension manager answers every activation request
 * in one fixed way, so the sample pages show set-up completed, declined or waiting. Each manager
 * posts its answer to the request's own queue rather than answering inside submitRequest. It
 * answers only while the request still has a delegate. The three factories start from the system
 * platform and replace only its extension manager.
 */
#include "app/screenshots/SampleFilter.h"

#include "app/localization/L10n.h"

namespace halvern::screenshots {

namespace {

// Every activation completes, as it does once the extension is installed and approved.
class ActivatedExtensions : public netfilter::SystemExtensionManager {
public:
    void submitRequest(std::shared_ptr<netfilter::SystemExtensionRequest> request) override {
        // The lambda holds the shared_ptr, which keeps the request alive until the queued answer
        // runs. A request whose delegate is gone by then gets no answer.
        request->queue().async([request] {
            if (const auto delegate = request->delegate()) {
                delegate->didFinishWithResult(*request, netfilter::SystemExtensionRequestResult::completed);
            }
        });
    }
};

// Every activation fails as a set-up the administrator declined does.
class DeclinedExtensions : public netfilter::SystemExtensionManager {
public:
    void submitRequest(std::shared_ptr<netfilter::SystemExtensionRequest> request) override {
        request->queue().async([request] {
            if (const auto delegate = request->delegate()) {
                // The error carries one sentence made of the two localized texts joined by a
                // space, in the language current when the queued block runs.
                delegate->didFailWithError(*request, {L10n::text("The administrator’s approval was not given.") + " " +
                                                      L10n::text("Choose Try Again to ask for it again.")});
            }
        });
    }
};

// Every activation waits for an approval that never comes.
class AwaitingApprovalExtensions : public netfilter::SystemExtensionManager {
public:
    void submitRequest(std::shared_ptr<netfilter::SystemExtensionRequest> request) override {
        request->queue().async([request] {
            if (const auto delegate = request->delegate()) {
                // Only approval is asked for, and no finish or failure follows it, so set-up stays
                // waiting.
                delegate->requestNeedsUserApproval(*request);
            }
        });
    }
};

} // namespace

std::unique_ptr<NetworkFilterService> awaitingApprovalNetworkFilterService() {
    auto platform = NetworkFilterService::Platform::system();
    platform.extensions = std::make_shared<AwaitingApprovalExtensions>();
    return std::make_unique<NetworkFilterService>(std::move(platform));
}

std::unique_ptr<NetworkFilterService> declinedNetworkFilterService() {
    auto platform = NetworkFilterService::Platform::system();
    platform.extensions = std::make_shared<DeclinedExtensions>();
    return std::make_unique<NetworkFilterService>(std::move(platform));
}

std::unique_ptr<NetworkFilterService> sampleNetworkFilterService() {
    auto platform = NetworkFilterService::Platform::system();
    platform.extensions = std::make_shared<ActivatedExtensions>();
    return std::make_unique<NetworkFilterService>(std::move(platform));
}

} // namespace halvern::screenshots
