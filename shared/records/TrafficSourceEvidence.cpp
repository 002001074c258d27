/*
 * Reads and writes source evidence as a JSON object. decode takes members by name, where only
 * tokenKind is required, and encode writes them in the same order.
 */
#include "shared/records/TrafficSourceEvidence.h"

namespace halvern::json {

TrafficSourceEvidence Coding<TrafficSourceEvidence>::decode(const Value& value) {
    const ObjectReader reader(value);
    // This is aggregate initialisation in member order. A member added to the struct must be
    // placed here, in encode and in the header's fields list alike.
    return TrafficSourceEvidence{
        reader.optional<std::string>("signingIdentifier"),
        reader.optional<std::string>("ownerIdentifier"),
        reader.optional<std::string>("ownerPath"),
        reader.optional<std::string>("ownershipProvenance"),
        reader.required<std::string>("tokenKind"),
        reader.optional<std::string>("unresolvedReason"),
        reader.optional<std::string>("classificationProvenance"),
        reader.optional<std::string>("executablePath"),
    };
}

// Absent optionals are left out, so evidence holding only a tokenKind of "process" encodes as
// {"tokenKind":"process"}.
void Coding<TrafficSourceEvidence>::encode(Writer& writer, const TrafficSourceEvidence& evidence) {
    writer.beginObject();
    writer.field("signingIdentifier", evidence.signingIdentifier);
    writer.field("ownerIdentifier", evidence.ownerIdentifier);
    writer.field("ownerPath", evidence.ownerPath);
    writer.field("ownershipProvenance", evidence.ownershipProvenance);
    writer.field("tokenKind", evidence.tokenKind);
    writer.field("unresolvedReason", evidence.unresolvedReason);
    writer.field("classificationProvenance", evidence.classificationProvenance);
    writer.field("executablePath", evidence.executablePath);
    writer.endObject();
}

} // namespace halvern::json
