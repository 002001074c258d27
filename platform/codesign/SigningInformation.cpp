/*
 * Maps an anchor to text, and derives from SigningInformation the identifier that may be trusted,
 * the signed Info.plist dictionary, and the facts a requirement is checked against.
 */
#include "platform/codesign/SigningInformation.h"

namespace halvern::codesign {

std::string_view toText(Anchor anchor) {
    switch (anchor) {
    case Anchor::none:
        return "none";
    case Anchor::developer:
        return "developer";
    case Anchor::platform:
        return "platform";
    }
    // Reached only for a value outside the three enumerators.
    return "none";
}

std::optional<std::string> SigningInformation::verifiedIdentifier() const {
    // An empty identifier is withheld too, so a hostile block cannot yield a trusted empty name.
    if (!isValid() || isAdHoc || anchor == Anchor::none || !identifier || identifier->empty()) {
        return std::nullopt;
    }
    return identifier;
}

std::optional<InfoDictionary> SigningInformation::infoDictionary() const {
    if (!infoPlist) {
        return std::nullopt;
    }
    return InfoDictionary::read(*infoPlist);
}

SignatureFacts SigningInformation::facts() const {
    return {identifier.value_or(""), teamIdentifier, anchor};
}

} // namespace halvern::codesign
