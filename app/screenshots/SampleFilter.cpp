#include "app/screenshots/SampleFilter.h"

namespace halvern::screenshots {

namespace {

// Every activation completes, as it does once the extension is installed and approved.
class ActivatedExtensions : public netfilter::SystemExtensionManager {
public:
    void submitRequest(std::shared_ptr<netfilter::SystemExtensionRequest> request) override {
        request->queue().async([request] {
            if (const auto delegate = request->delegate()) {
                delegate->didFinishWithResult(*request, netfilter::SystemExtensionRequestResult::completed);
            }
        });
    }
};

} // namespace

std::unique_ptr<NetworkFilterService> sampleNetworkFilterService() {
    auto platform = NetworkFilterService::Platform::system();
    platform.extensions = std::make_shared<ActivatedExtensions>();
    return std::make_unique<NetworkFilterService>(std::move(platform));
}

} // namespace halvern::screenshots
