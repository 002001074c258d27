// Messages of the filter's control socket, as any local driver may send them: the first byte picks the
// selector, the rest is the body. Nothing crashes; a new flow that decodes re-encodes to an equal message;
// the saved filter configuration and the driver's reply decoders take the same bytes.
#include "platform/netfilter/ControlMessages.h"
#include "platform/netfilter/FilterConfiguration.h"
#include "platform/netfilter/tests/FilteringProvider.h"

#include <cstdlib>
#include <string_view>

using namespace halvern;
using namespace halvern::netfilter;

namespace {

// Pauses every other flow and allows the rest, so that the host keeps flows of every kind.
class FuzzProvider : public FilteringProvider {
public:
    NewFlowVerdict handleNewFlow(const FlowRef& flow) override {
        auto verdict = (flow->identifier.bytes[0] & 1) != 0 ? NewFlowVerdict::pauseVerdict()
                                                            : NewFlowVerdict::allowVerdict();
        verdict.setShouldReport(true);
        verdict.setStatisticsReportFrequency(ReportFrequency::medium);
        return verdict;
    }
};

FilterHost& host() {
    static const auto made = [] {
        auto created = FilterHost::create([] { return std::make_shared<FuzzProvider>(); });
        created->startFilter();
        return created;
    }();
    return *made;
}

constexpr std::string_view operations[] = {control::newFlowOp, control::reportOp, control::eventsOp,
                                           control::stateOp};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view op = operations[data[0] % 4];
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    control::answer(host(), op, body);

    if (const auto message = control::decodeNewFlow(body)) {
        const auto again = control::decodeNewFlow(control::encode(*message).value());
        if (!again || again->flow != message->flow || again->appToken != message->appToken ||
            again->processToken != message->processToken ||
            again->remoteHostname != message->remoteHostname || again->remotePort != message->remotePort ||
            again->direction != message->direction) {
            std::abort();
        }
    }
    control::decodeReport(body);
    control::decodeVerdictReply(body);
    control::decodeEventsReply(body);
    control::decodeStateReply(body);
    control::decodeOkReply(body);
    json::decode<FilterConfiguration>(body);
    return 0;
}
