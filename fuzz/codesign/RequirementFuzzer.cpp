// Requirement texts: parsing never crashes, and whatever parses has a canonical text and a binary
// form that both read back to the same requirement.
#include "platform/codesign/Requirement.h"

#include <cstdlib>
#include <string_view>

using namespace halvern::codesign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The raw bytes are also tried as the binary form, only to catch crashes; the result is thrown
    // away.
    Requirement::createWithData({data, size});
    const auto requirement = Requirement::createWithString(text);
    if (!requirement) {
        return 0;
    }
    const auto canonical = requirement->text();
    // Canonical text longer than Requirement::maximumTextLength is not parsed again; within that
    // limit, parsing it must give back the identical text.
    if (canonical.size() <= Requirement::maximumTextLength) {
        const auto again = Requirement::createWithString(canonical);
        if (!again || again->text() != canonical) {
            std::abort();
        }
    }
    // The binary form must decode to a requirement equal to the parsed one, whatever the length of
    // its text.
    const auto fromData = Requirement::createWithData(requirement->data());
    if (!fromData || !(*fromData == *requirement)) {
        std::abort();
    }
    // These fixed facts cover a developer anchor with a team, a platform anchor without one, and
    // no anchor, so both forms must decide satisfaction alike.
    const SignatureFacts samples[] = {
        {"com.example", "TEAM", Anchor::developer},
        {"com.example", std::nullopt, Anchor::platform},
        {"", std::nullopt, Anchor::none},
    };
    for (const auto& facts : samples) {
        if (requirement->isSatisfiedBy(facts) != fromData->isSatisfiedBy(facts)) {
            std::abort();
        }
    }
    return 0;
}
