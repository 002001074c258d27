#pragma once

#include "platform/codesign/Requirement.h"
#include "platform/codesign/SigningInformation.h"
#include "platform/codesign/Status.h"
#include "platform/codesign/ValidityFlags.h"

#include <filesystem>
#include <optional>

namespace halvern::codesign {

// Code on disk: an executable file, or an application bundle (`X.app`) whose signature sits in
// its main executable `Contents/MacOS/<CFBundleExecutable>`. The signature is read afresh at each
// operation, so a file that changes is judged as it is now. Keys come from the trust folder of
// platform/paths at each check. Immutable; may be used from any thread.
class StaticCode {
public:
    // The code at `path`: an existing regular file, or a directory with `Contents/Info.plist`
    // naming a main executable that exists. A main executable whose signature names its bundle
    // stands for that bundle. Fails with noSuchCode otherwise.
    static Outcome<StaticCode> createWithPath(const std::filesystem::path& path);

    // The code's location: the bundle directory for bundle code, else the executable; symbolic
    // links resolved.
    const std::filesystem::path& path() const { return codePath; }
    const std::filesystem::path& mainExecutable() const { return executablePath; }
    bool isBundle() const { return bundle; }

    // Static validity: the signature block parses, it is ad hoc or verifies with a trust-store key,
    // the executable's bytes match the signed digest and a bundle's Info.plist matches the signed
    // copy (each unless `flags` skip it); then, when given, the requirement must be satisfied.
    Status checkValidity(ValidityFlags flags, const Requirement* requirement = nullptr) const;

    // The signature's contents with the result of a validity check with `flags` (by default the full
    // one); nothing when the executable cannot be read.
    std::optional<SigningInformation> signingInformation(ValidityFlags flags = ValidityFlags::none) const;

private:
    StaticCode(std::filesystem::path codePath, std::filesystem::path executablePath, bool bundle)
        : codePath(std::move(codePath)), executablePath(std::move(executablePath)), bundle(bundle) {}

    std::filesystem::path codePath;
    std::filesystem::path executablePath;
    bool bundle = false;
};

} // namespace halvern::codesign
