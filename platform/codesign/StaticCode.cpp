#include "platform/codesign/StaticCode.h"

#include "platform/codesign/InfoDictionary.h"
#include "platform/codesign/detail/Examination.h"
#include "platform/codesign/detail/FileDescriptor.h"

#include <fcntl.h>
#include <fstream>
#include <iterator>

namespace halvern::codesign {
namespace {

// The main executable a bundle's Info.plist names, when it names a plain file name.
std::optional<std::string> bundleExecutableName(const std::filesystem::path& bundle) {
    const auto file = bundle / "Contents" / "Info.plist";
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error || size > SignatureBlock::maximumInfoPlistLength) {
        return std::nullopt;
    }
    std::ifstream stream(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(stream),
                                          std::istreambuf_iterator<char>()};
    const auto dictionary = InfoDictionary::read(bytes);
    auto name = dictionary ? dictionary->text("CFBundleExecutable") : std::nullopt;
    if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos ||
        name->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return name;
}

detail::FileDescriptor openFile(const std::filesystem::path& path) {
    return detail::FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

} // namespace

Outcome<StaticCode> StaticCode::createWithPath(const std::filesystem::path& path) {
    std::error_code error;
    const auto resolved = std::filesystem::canonical(path, error);
    if (error) {
        return Outcome<StaticCode>::failure(Status::noSuchCode);
    }
    if (std::filesystem::is_directory(resolved, error)) {
        const auto name = bundleExecutableName(resolved);
        if (!name) {
            return Outcome<StaticCode>::failure(Status::noSuchCode);
        }
        const auto executable = resolved / "Contents" / "MacOS" / *name;
        if (!std::filesystem::is_regular_file(executable, error)) {
            return Outcome<StaticCode>::failure(Status::noSuchCode);
        }
        return {Status::success, StaticCode(resolved, executable, true)};
    }
    if (!std::filesystem::is_regular_file(resolved, error)) {
        return Outcome<StaticCode>::failure(Status::noSuchCode);
    }
    // A bundle's main executable, given by its own path, stands for its bundle.
    const auto file = openFile(resolved);
    if (file.valid()) {
        const auto signature = readAppendedSignature(file.get());
        if (signature) {
            if (auto bundle = detail::bundleOfExecutable(resolved, signature->block)) {
                return {Status::success, StaticCode(*bundle, resolved, true)};
            }
        }
    }
    return {Status::success, StaticCode(resolved, resolved, false)};
}

Status StaticCode::checkValidity(ValidityFlags flags, const Requirement* requirement) const {
    const auto file = openFile(executablePath);
    if (!file.valid()) {
        return Status::readFailed;
    }
    const auto bundlePath = bundle ? std::optional(codePath) : std::nullopt;
    const auto examination = detail::examine(file.get(), bundlePath, flags);
    return detail::judged(examination.validity, examination, requirement);
}

std::optional<SigningInformation> StaticCode::signingInformation() const {
    const auto file = openFile(executablePath);
    if (!file.valid()) {
        return std::nullopt;
    }
    const auto bundlePath = bundle ? std::optional(codePath) : std::nullopt;
    const auto examination = detail::examine(file.get(), bundlePath, ValidityFlags::none);
    if (examination.signature.status == Status::readFailed) {
        return std::nullopt;
    }
    return detail::signingInformation(examination, executablePath, examination.validity);
}

} // namespace halvern::codesign
