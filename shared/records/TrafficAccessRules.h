#pragma once

#include "foundation/Json.h"
#include "foundation/Record.h"
#include "foundation/Uuid.h"
#include "shared/records/TrafficHistoryPolicy.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvern {

// The rules as the helper serves them to the extension.
struct TrafficAccessRules {
    static constexpr std::int64_t currentSchemaVersion = 2;

    std::int64_t schemaVersion = currentSchemaVersion;
    // Names the publication; read in either letter case, written in upper case.
    Uuid revision;
    // The published rule identifiers, sorted, each once.
    std::vector<std::string> blockedIdentifiers;
    TrafficHistoryPolicy historyPolicy;
    // Names this document as the helper serves it in this run: new at each start of the helper and each
    // publication, so that a poll naming it is answered without the document only while both stand. Opaque
    // to the reader, which hands it back; absent from older helpers.
    std::optional<std::string> servedRevision;

    auto fields() const {
        return std::tie(schemaVersion, revision, blockedIdentifiers, historyPolicy, servedRevision);
    }
    friend bool operator==(const TrafficAccessRules& a, const TrafficAccessRules& b) {
        return sameFields(a, b);
    }
};

} // namespace halvern

namespace halvern::json {

template <>
struct Coding<TrafficAccessRules> : RecordCoding<TrafficAccessRules> {
    static constexpr auto fields =
        json::fields(required("schemaVersion", &TrafficAccessRules::schemaVersion),
                     required("revision", &TrafficAccessRules::revision),
                     required("blockedIdentifiers", &TrafficAccessRules::blockedIdentifiers),
                     required("historyPolicy", &TrafficAccessRules::historyPolicy),
                     optional("servedRevision", &TrafficAccessRules::servedRevision));
};

} // namespace halvern::json
