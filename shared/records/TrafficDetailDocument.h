#pragma once

#include "foundation/Json.h"
#include "foundation/Record.h"
#include "shared/records/TrafficDetailRecord.h"
#include "shared/records/TrafficHistoryPolicy.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace halvern {

// The connection history with the policy in force. Belongs to whoever holds it; the helper
// keeps its one document on its ledger queue.
struct TrafficDetailDocument {
    static constexpr std::int64_t currentSchemaVersion = 1;
    // The most records a document keeps after a policy is applied.
    static constexpr std::size_t maximumRecordCount = 20'000;

    std::int64_t schemaVersion = currentSchemaVersion;
    TrafficHistoryPolicy policy;
    // In no meaningful order, except that a pruning by count leaves it latest first.
    std::vector<TrafficDetailRecord> records;
    // Seconds since 1970 when server names were last cleared.
    std::optional<double> domainClearedAt;

    // Version 1, the default policy, no records, never cleared.
    static TrafficDetailDocument defaultDocument() { return TrafficDetailDocument{}; }

    // Takes a valid policy (an invalid one changes nothing), clears host names when it records
    // none, and prunes to maximumRecordCount so that a new retention takes effect at once.
    void apply(const TrafficHistoryPolicy& newPolicy, double now);

    // Drops records whose last activity is older than the retention allows, then, when more
    // than maximumRecords remain, keeps that many of the latest (stable among equal times).
    void prune(std::size_t maximumRecords, double now);

    // Sets domainClearedAt to now and removes every record's host name. Records that then share
    // one key become one record: counts added, the later activity kept, at the position of the
    // first of them.
    void clearHostnames(double now);

    auto fields() const { return std::tie(schemaVersion, policy, records, domainClearedAt); }
    friend bool operator==(const TrafficDetailDocument& a, const TrafficDetailDocument& b) {
        return sameFields(a, b);
    }
};

} // namespace halvern

namespace halvern::json {

template <>
struct Coding<TrafficDetailDocument> : RecordCoding<TrafficDetailDocument> {
    static constexpr auto fields =
        json::fields(required("schemaVersion", &TrafficDetailDocument::schemaVersion),
                     required("policy", &TrafficDetailDocument::policy),
                     required("records", &TrafficDetailDocument::records),
                     optional("domainClearedAt", &TrafficDetailDocument::domainClearedAt));
};

} // namespace halvern::json
