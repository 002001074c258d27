/*
 * Maps each ReportFrequency to seconds between statistics reports, and turns a NewFlowVerdict kind
 * into its word and back.
 */
#include "platform/netfilter/Verdict.h"

namespace halvern::netfilter {

double reportInterval(ReportFrequency frequency) {
    switch (frequency) {
    case ReportFrequency::low:
        return 5.0;
    case ReportFrequency::medium:
        return 1.0;
    case ReportFrequency::high:
        return 0.2;
    // none falls through to the shared return, as does any value outside the enum, and both give
    // 0.
    case ReportFrequency::none:
        break;
    }
    return 0;
}

std::string_view toText(NewFlowVerdict::Kind kind) {
    switch (kind) {
    case NewFlowVerdict::Kind::drop:
        return "drop";
    case NewFlowVerdict::Kind::pause:
        return "pause";
    // allow breaks to the final return, so a kind outside the enum also reads as "allow".
    case NewFlowVerdict::Kind::allow:
        break;
    }
    return "allow";
}

// Matching is exact and case-sensitive: each word toText produces maps back to its kind, and any
// other text, "Allow" included, gives nullopt.
std::optional<NewFlowVerdict::Kind> newFlowVerdictKindFromText(std::string_view text) {
    if (text == "allow") {
        return NewFlowVerdict::Kind::allow;
    }
    if (text == "drop") {
        return NewFlowVerdict::Kind::drop;
    }
    if (text == "pause") {
        return NewFlowVerdict::Kind::pause;
    }
    return std::nullopt;
}

} // namespace halvern::netfilter
