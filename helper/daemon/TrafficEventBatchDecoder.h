#pragma once

#include "helper/daemon/FlatIndex.h"
#include "shared/records/TrafficAccountingEvent.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern {

// Decodes a batch of events as json::decodeInto does (the same events from the same text, the same
// texts refused), but reads each distinct source evidence text of the batch once and keeps it
// once: a batch repeats the sources of a few applications thousands of times.
class TrafficEventBatchDecoder {
public:
    // An event with its source given by number: equal numbers, equal source texts.
    struct Event {
        double timestamp = 0;
        std::string bundleIdentifier;
        std::int64_t inbound = 0;
        std::int64_t outbound = 0;
        std::optional<std::uint32_t> source;
        std::optional<TrafficConnectionContext> connection;
        std::optional<double> firstTimestamp;
    };

    // Decodes into `events`, reusing their storage. The batch text must outlive the decoded events.
    bool decode(std::string_view batch, std::vector<Event>& events);

    // The source evidence of an event.
    const std::optional<TrafficSourceEvidence>& source(const Event& event) const;
    // The event as json::decodeInto gives it.
    TrafficAccountingEvent accountingEvent(const Event& event) const;

    // Reads a source member's value; answers its number.
    bool decodeSource(json::Reader& reader, std::uint32_t& number);
    // The number of the source text read before in the batch that `text` begins with.
    std::optional<std::uint32_t> knownSource(std::string_view text) const;
    std::size_t sourceTextSize(std::uint32_t number) const { return sourceTexts[number].size(); }

private:
    // The distinct source texts of the batch (views of it) and what each decoded to.
    std::vector<std::string_view> sourceTexts;
    std::vector<std::optional<TrafficSourceEvidence>> sources;
    // By a hash of their first bytes, so that a text is recognised before it is read through.
    FlatIndex sourcesByOpening;
};

} // namespace halvern
