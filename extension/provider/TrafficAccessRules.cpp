/*
 * Decodes and encodes the rules document as a JSON object of four required fields, written in the
 * same order they are read.
 */
#include "extension/provider/TrafficAccessRules.h"

#include "shared/foundation/Uuid.h"

namespace halvern::json {

TrafficAccessRules Coding<TrafficAccessRules>::decode(const Value& value) {
    const ObjectReader reader(value);
    TrafficAccessRules rules;
    // The schema version is taken as sent, with no comparison against the current one.
    rules.schemaVersion = reader.required<std::int64_t>("schemaVersion");
    rules.revision = reader.required<std::string>("revision");
    // A revision that does not parse as a UUID fails the whole decode.
    if (!Uuid::parse(rules.revision)) {
        throw DecodingFailure{};
    }
    rules.blockedIdentifiers = reader.required<std::vector<std::string>>("blockedIdentifiers");
    rules.historyPolicy = reader.required<TrafficHistoryPolicy>("historyPolicy");
    return rules;
}

void Coding<TrafficAccessRules>::encode(Writer& writer, const TrafficAccessRules& rules) {
    writer.beginObject();
    writer.field("schemaVersion", rules.schemaVersion);
    writer.field("revision", rules.revision);
    writer.field("blockedIdentifiers", rules.blockedIdentifiers);
    writer.field("historyPolicy", rules.historyPolicy);
    writer.endObject();
}

} // namespace halvern::json
