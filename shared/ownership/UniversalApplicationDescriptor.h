#pragma once

#include "shared/ownership/ApplicationOwner.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvern {

// A helper service that an application declares, with the code requirement (in text form) that
// the service's code must satisfy.
struct DeclaredApplicationService {
    std::string identifier;
    std::string requirement;

    auto fields() const { return std::tie(identifier, requirement); }
    friend bool operator==(const DeclaredApplicationService& a, const DeclaredApplicationService& b) {
        return sameFields(a, b);
    }
};

// One installed application of the universal application catalogue.
struct UniversalApplicationDescriptor {
    ApplicationOwner owner;
    std::string displayName;
    std::string mainExecutablePath;
    // Executables inside the bundle, relative to it, in ascending order.
    std::vector<std::string> executableRelativePaths;
    std::optional<std::string> teamIdentifier;
    // The designated requirement of the application's code, in binary form.
    std::optional<std::vector<std::uint8_t>> designatedRequirementData;
    bool isAppleSigned = false;
    // In ascending order of identifier.
    std::vector<DeclaredApplicationService> declaredServices;

    auto fields() const {
        return std::tie(owner, displayName, mainExecutablePath, executableRelativePaths, teamIdentifier,
                        designatedRequirementData, isAppleSigned, declaredServices);
    }
    friend bool operator==(const UniversalApplicationDescriptor& a, const UniversalApplicationDescriptor& b) {
        return sameFields(a, b);
    }
};

} // namespace halvern

namespace halvern::json {

template <>
struct Coding<DeclaredApplicationService> : RecordCoding<DeclaredApplicationService> {
    static constexpr auto fields =
        json::fields(required("identifier", &DeclaredApplicationService::identifier),
                     required("requirement", &DeclaredApplicationService::requirement));
};

template <>
struct Coding<UniversalApplicationDescriptor> : RecordCoding<UniversalApplicationDescriptor> {
    static constexpr auto fields = json::fields(
        required("owner", &UniversalApplicationDescriptor::owner),
        required("displayName", &UniversalApplicationDescriptor::displayName),
        required("mainExecutablePath", &UniversalApplicationDescriptor::mainExecutablePath),
        required("executableRelativePaths", &UniversalApplicationDescriptor::executableRelativePaths),
        optional("teamIdentifier", &UniversalApplicationDescriptor::teamIdentifier),
        optional<Base64Coding>("designatedRequirementData",
                               &UniversalApplicationDescriptor::designatedRequirementData),
        required("isAppleSigned", &UniversalApplicationDescriptor::isAppleSigned),
        required("declaredServices", &UniversalApplicationDescriptor::declaredServices));
};

} // namespace halvern::json
