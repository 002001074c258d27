/*
 * Encodes and decodes DeclaredApplicationService and UniversalApplicationDescriptor as JSON
 * objects whose keys match the member names. The designated requirement bytes travel as base64
 * text and are left out when absent. Text that does not decode as base64 fails the whole
 * descriptor.
 */
#include "extension/ownership/UniversalApplicationDescriptor.h"

#include "shared/foundation/Base64.h"

namespace halvern::json {

DeclaredApplicationService Coding<DeclaredApplicationService>::decode(const Value& value) {
    ObjectReader reader(value);
    return DeclaredApplicationService{reader.required<std::string>("identifier"),
                                      reader.required<std::string>("requirement")};
}

void Coding<DeclaredApplicationService>::encode(Writer& writer, const DeclaredApplicationService& service) {
    writer.beginObject();
    writer.field("identifier", service.identifier);
    writer.field("requirement", service.requirement);
    writer.endObject();
}

UniversalApplicationDescriptor Coding<UniversalApplicationDescriptor>::decode(const Value& value) {
    ObjectReader reader(value);
    UniversalApplicationDescriptor descriptor;
    descriptor.owner = reader.required<ApplicationOwner>("owner");
    descriptor.displayName = reader.required<std::string>("displayName");
    descriptor.mainExecutablePath = reader.required<std::string>("mainExecutablePath");
    descriptor.executableRelativePaths = reader.required<std::vector<std::string>>("executableRelativePaths");
    descriptor.teamIdentifier = reader.optional<std::string>("teamIdentifier");
    // With the key absent the requirement stays empty. If the key is present but not valid base64,
    // the descriptor fails to decode with DecodingFailure instead of silently losing its
    // requirement.
    if (const auto text = reader.optional<std::string>("designatedRequirementData")) {
        auto bytes = base64::decode(*text);
        if (!bytes) {
            throw DecodingFailure{};
        }
        descriptor.designatedRequirementData = std::move(*bytes);
    }
    descriptor.isAppleSigned = reader.required<bool>("isAppleSigned");
    descriptor.declaredServices =
        reader.required<std::vector<DeclaredApplicationService>>("declaredServices");
    return descriptor;
}

void Coding<UniversalApplicationDescriptor>::encode(Writer& writer,
                                                    const UniversalApplicationDescriptor& descriptor) {
    writer.beginObject();
    writer.field("owner", descriptor.owner);
    writer.field("displayName", descriptor.displayName);
    writer.field("mainExecutablePath", descriptor.mainExecutablePath);
    writer.field("executableRelativePaths", descriptor.executableRelativePaths);
    writer.field("teamIdentifier", descriptor.teamIdentifier);
    // The key is omitted rather than written empty, so the optional read in decode leaves the
    // field empty on a round trip.
    if (descriptor.designatedRequirementData) {
        writer.field("designatedRequirementData", base64::encode(*descriptor.designatedRequirementData));
    }
    writer.field("isAppleSigned", descriptor.isAppleSigned);
    writer.field("declaredServices", descriptor.declaredServices);
    writer.endObject();
}

} // namespace halvern::json
