#pragma once

#include "platform/codesign/InfoDictionary.h"
#include "platform/codesign/Requirement.h"
#include "platform/codesign/SignatureFacts.h"
#include "platform/codesign/Status.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::codesign {

// What a code object's signature says, and how far it can be believed.
//
// The fields read from the block are reported whether or not the signature is valid, as the
// platform reports them. An identifier only identifies code when the signature is valid and was
// verified by a trust-store anchor: use verifiedIdentifier(), which is empty for unsigned, ad hoc,
// untrusted, tampered or deleted code (such code gets a path-based identity instead).
struct SigningInformation {
    // The signing identifier; absent for unsigned code (and possibly empty in a hostile block).
    std::optional<std::string> identifier;
    // The team identifier; absent for unsigned and ad hoc code and when the signer gave none.
    std::optional<std::string> teamIdentifier;
    // The file that carries the signature: the executable, or a bundle's main executable.
    std::optional<std::filesystem::path> mainExecutable;
    // A bundle's Info.plist as it was signed (raw XML or binary property list).
    std::optional<std::vector<std::uint8_t>> infoPlist;
    // The designated requirement of signed, anchored code; absent for ad hoc and unsigned code.
    std::optional<Requirement> designatedRequirement;
    // The SHA-256 of the signed bytes as the block records it, in lower-case hexadecimal.
    std::optional<std::string> digest;
    // Whether the block carries no signature at all.
    bool isAdHoc = false;
    // The anchor whose key verified the block's signature (none for ad hoc or untrusted).
    Anchor anchor = Anchor::none;
    // The full validity check of the code (static for a path, running for a process).
    Status validity = Status::notSigned;

    bool isValid() const { return validity == Status::success; }

    // The signing identifier when the signature is valid and anchored in the trust store, else
    // nothing. This is the only identifier that may name code in security decisions.
    std::optional<std::string> verifiedIdentifier() const;

    // The signed Info.plist's top-level dictionary, or nothing when there is none or it is not one.
    std::optional<InfoDictionary> infoDictionary() const;

    // The facts a requirement is evaluated against (an absent identifier reads as empty).
    SignatureFacts facts() const;
};

} // namespace halvern::codesign
