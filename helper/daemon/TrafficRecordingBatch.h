#pragma once

#include "helper/daemon/FlatIndex.h"
#include "helper/daemon/TrafficEventBatchDecoder.h"
#include "helper/daemon/TrafficLedger.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern {

// The batch being recorded, with what recording works out once for all the events of the batch
// that share it: a batch repeats a few applications, networks and servers thousands of times. What
// it remembers holds for one batch: it refers to the batch's text and events, and to the ledger as
// it is while the batch is recorded.
class TrafficRecordingBatch {
public:
    // Decodes the batch's text, which must outlive the recording of the batch.
    using Event = TrafficEventBatchDecoder::Event;

    bool decode(std::string_view text);
    const std::vector<Event>& events() const { return decoded; }
    const std::optional<TrafficSourceEvidence>& source(const Event& event) const {
        return decoder.source(event);
    }
    // The event as it came, a TrafficAccountingEvent.
    TrafficAccountingEvent accountingEvent(std::size_t event) const {
        return decoder.accountingEvent(decoded[event]);
    }

    // A hash of the event's ledger key as the event writes it: its identifier, source and network
    // texts and its scope.
    std::uint64_t keyHash(std::size_t event) const;
    // The ledger metadata of the event's key when an earlier event that wrote the key the same way
    // was admitted under it.
    std::optional<TrafficLedger::MetadataIndex> admittedKey(std::size_t event, std::uint64_t hash) const;
    void rememberAdmittedKey(std::size_t event, std::uint64_t hash, TrafficLedger::MetadataIndex metadata);

    // The normal form of the event's host name (which it must have); nothing when the name is not
    // one a record keeps.
    const std::string* normalHostname(std::size_t event);

private:
    bool sameKey(std::size_t a, std::size_t b) const;

    TrafficEventBatchDecoder decoder;
    // Kept, so that their storage serves the next batch.
    std::vector<Event> decoded;

    struct Key {
        std::uint32_t event = 0;
        TrafficLedger::MetadataIndex metadata = 0;
    };
    std::vector<Key> keys;
    FlatIndex keysByHash;

    // The first event with each host name text, and its normal form when it has one.
    struct Hostname {
        std::uint32_t event = 0;
        bool valid = false;
        std::string name;
    };
    std::vector<Hostname> hostnames;
    std::size_t hostnameCount = 0;
    FlatIndex hostnamesByHash;
};

} // namespace halvern
