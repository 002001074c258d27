/*
 * Builds signed test fixtures. TestSigning's constructor makes and installs test keys in the trust
 * folder that paths::trustFolder() reports, and must run first, since sign() and privateKeyFile()
 * use the key pairs it writes under <root>/test-keys. Signing copies a program or assembles an
 * application bundle, then passes the chosen key, identifier and team to codesign::signCode. Free
 * helpers find the build's outputs, write Info.plist files, make sparse ad hoc copies and change
 * one byte of a signed file. Every failure goes through require(), so it surfaces as
 * std::runtime_error.
 */
#include "tests/support/Signing.h"

#include "platform/codesign/SignatureBlock.h"
#include "platform/codesign/Signer.h"
#include "platform/codesign/SigningKey.h"
#include "platform/paths/Paths.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

// The single way this file reports failure: a false condition becomes std::runtime_error carrying
// `what`.
void require(bool condition, const std::string& what) {
    if (!condition) {
        throw std::runtime_error(what);
    }
}

std::string keyName(TestKey key) {
    switch (key) {
    case TestKey::development:
        return "development";
    case TestKey::platform:
        return "platform";
    case TestKey::otherDeveloper:
        return "other-developer";
    case TestKey::untrusted:
        return "untrusted";
    }
    return "unknown";
}

// Installs a public key file in an anchor folder of the trust store.
void install(const fs::path& publicKey, const fs::path& anchorFolder) {
    fs::create_directories(anchorFolder);
    // overwrite_existing lets the same anchor be installed again, as sign() does each time it
    // signs with the development key for a team.
    fs::copy_file(publicKey, anchorFolder / publicKey.filename(), fs::copy_options::overwrite_existing);
}

// Makes a key pair in `keyFolder` and installs its public half in `anchorFolder` (if any).
void makeKey(const fs::path& keyFolder, TestKey key, const std::optional<fs::path>& anchorFolder) {
    // Both halves are written before install() copies the .pub file just written; with no anchor
    // folder, as for TestKey::untrusted, the public key stays only in the key folder.
    const auto signingKey = codesign::SigningKey::generate();
    require(signingKey.has_value(), "cannot make a test key");
    const auto name = keyName(key);
    require(signingKey->writePrivateKey(keyFolder / (name + ".key")) == codesign::Status::success,
            "cannot write a test key");
    require(signingKey->writePublicKey(keyFolder / (name + ".pub")) == codesign::Status::success,
            "cannot write a test key");
    if (anchorFolder) {
        install(keyFolder / (name + ".pub"), *anchorFolder);
    }
}

// Works one character at a time, so an entity it writes is never escaped again: a<b&c becomes
// a&lt;b&amp;c.
std::string xmlEscaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

// Read on each call; an unset or empty variable throws, so no path is ever built relative to the
// current folder.
fs::path buildFolder() {
    const char* folder = std::getenv("HALVERN_BUILD_DIR");
    require(folder != nullptr && *folder != '\0', "HALVERN_BUILD_DIR is not set");
    return folder;
}

// Owner 0 is root and 02755 is the set-group-ID bit over rwxr-xr-x; either call failing throws,
// and neither is undone.
void installForSecureExecution(const fs::path& path) {
    // chown clears the set-group-ID bit: the mode comes after it.
    if (::chown(path.c_str(), 0, secureExecutionGroup) != 0 || ::chmod(path.c_str(), 02755) != 0) {
        throw std::runtime_error("cannot make " + path.string() + " setgid (the tests must run as root)");
    }
}

fs::path codesignTool() {
    return buildFolder() / "tools" / "halvern-codesign" / "halvern-codesign";
}

fs::path developmentKeyFile() {
    return buildFolder() / "signing" / "development.key";
}

fs::path developmentPublicKeyFile() {
    return buildFolder() / "signing" / "development.pub";
}

// Returns the first of the two usual locations that exists, resolved through any symlinks; if
// neither exists it throws.
fs::path sleepingProgram() {
    for (const char* candidate : {"/bin/sleep", "/usr/bin/sleep"}) {
        if (fs::exists(candidate)) {
            return fs::canonical(candidate);
        }
    }
    throw std::runtime_error("no sleep program");
}

// keyFolder must exist before makeKey() writes into it, and the build's development key must exist
// before its public half is installed under projectTeam; the platform and otherDeveloper keys are
// installed as anchors, untrusted nowhere.
TestSigning::TestSigning(const TemporaryRoot& root) : keyFolder(root.path() / "test-keys") {
    fs::create_directories(keyFolder);
    const auto trust = paths::trustFolder();
    require(fs::exists(developmentKeyFile()), "the build has made no development key");
    install(developmentPublicKeyFile(), trust / "developer" / projectTeam);
    makeKey(keyFolder, TestKey::platform, trust / "platform");
    makeKey(keyFolder, TestKey::otherDeveloper, trust / "developer" / otherDeveloperTeam);
    makeKey(keyFolder, TestKey::untrusted, std::nullopt);
}

fs::path TestSigning::privateKeyFile(TestKey key) const {
    // The development key is the build's own, shared by every instance; the other three live in
    // this instance's keyFolder.
    return key == TestKey::development ? developmentKeyFile() : keyFolder / (keyName(key) + ".key");
}

void TestSigning::sign(const fs::path& path, const TestIdentity& identity) const {
    // The development key becomes an anchor of the named team before signing; for any other key
    // the team is just passed to signCode.
    if (identity.key == TestKey::development && identity.team) {
        install(developmentPublicKeyFile(), paths::trustFolder() / "developer" / *identity.team);
    }
    // With no key the optional stays empty and signCode gets std::nullopt, which is how an
    // identity from TestIdentity::adHoc is signed.
    std::optional<codesign::SigningKey> key;
    if (identity.key) {
        key = codesign::SigningKey::readPrivateKey(privateKeyFile(*identity.key));
        require(key.has_value(), "cannot read the test key " + keyName(*identity.key));
    }
    const auto status = codesign::signCode(path, {identity.identifier, identity.team}, key);
    require(status == codesign::Status::success,
            "cannot sign " + path.string() + ": " + std::string(codesign::describe(status)));
}

fs::path TestSigning::signedCopy(const fs::path& program, const fs::path& destination,
                                 const TestIdentity& identity) const {
    // Makes the parent folders, replaces any file already there and sets mode 0755 whatever the
    // source's mode, so any user can run the signed copy.
    fs::create_directories(destination.parent_path());
    fs::copy_file(program, destination, fs::copy_options::overwrite_existing);
    fs::permissions(destination, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    sign(destination, identity);
    return destination;
}

fs::path TestSigning::makeBundle(const fs::path& folder, const BundleLayout& layout,
                                 const std::optional<TestIdentity>& identity) const {
    const auto bundle = folder / (layout.name + ".app");
    fs::create_directories(bundle / "Contents" / "MacOS");
    // Starts from a copy of otherTexts and then sets the three required keys, so same-named
    // entries in otherTexts are overwritten by the layout's own fields.
    auto texts = layout.otherTexts;
    texts["CFBundleExecutable"] = layout.executableName;
    texts["CFBundleIdentifier"] = layout.bundleIdentifier;
    texts["CFBundlePackageType"] = layout.packageType;
    writeInfoPlist(bundle / "Contents" / "Info.plist", texts, layout.privilegedExecutables);
    const auto executable = bundle / "Contents" / "MacOS" / layout.executableName;
    fs::copy_file(layout.program, executable, fs::copy_options::overwrite_existing);
    fs::permissions(executable, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    // The Info.plist and executable are in place before sign() runs, on the bundle folder itself
    // rather than on its executable.
    if (identity) {
        sign(bundle, *identity);
    }
    return bundle;
}

// std::map iterates in key order, so entries come out sorted and the same maps always give the
// same file; every key and value passes through xmlEscaped.
void writeInfoPlist(const fs::path& file, const std::map<std::string, std::string>& texts,
                    const std::map<std::string, std::string>& privilegedExecutables) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : texts) {
        out << "\t<key>" << xmlEscaped(key) << "</key>\n\t<string>" << xmlEscaped(value) << "</string>\n";
    }
    if (!privilegedExecutables.empty()) {
        out << "\t<key>SMPrivilegedExecutables</key>\n\t<dict>\n";
        for (const auto& [identifier, requirement] : privilegedExecutables) {
            out << "\t\t<key>" << xmlEscaped(identifier) << "</key>\n\t\t<string>" << xmlEscaped(requirement)
                << "</string>\n";
        }
        out << "\t</dict>\n";
    }
    out << "</dict>\n</plist>\n";
    // Stream error flags are sticky, so one check after the last write catches a failure at any
    // point, including a file that could not be opened.
    require(out.good(), "cannot write " + file.string());
}

// Worked case: a 40000-byte program, a 600-byte block and length 1048576 give signedLength
// 1047976; ftruncate grows the file to that size with a hole after byte 40000, and pwrite puts the
// block at the end, making the file exactly length bytes.
fs::path sparseAdHocCopy(const fs::path& program, const fs::path& destination, const std::string& identifier,
                         std::uint64_t length) {
    fs::create_directories(destination.parent_path());
    fs::copy_file(program, destination, fs::copy_options::overwrite_existing);
    fs::permissions(destination, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    codesign::SignatureBlock block;
    block.identifier = identifier; // and a digest of zeros
    const auto appended = block.encodeWithTrailer();
    // The block must fit after the program's bytes, or ftruncate would cut into the program; a
    // failed encoding also throws here.
    require(appended && appended->size() + fs::file_size(destination) <= length, "cannot sign a sparse copy");
    const auto signedLength = static_cast<off_t>(length - appended->size());
    const int file = ::open(destination.c_str(), O_WRONLY | O_CLOEXEC);
    require(file >= 0, "cannot open " + destination.string());
    // ftruncate comes first so the pwrite offset lies at the new end; the descriptor is closed
    // before the result is checked, whatever happened.
    const bool written = ::ftruncate(file, signedLength) == 0 &&
                         ::pwrite(file, appended->data(), appended->size(), signedLength) ==
                             static_cast<ssize_t>(appended->size());
    ::close(file);
    require(written, "cannot stretch " + destination.string());
    return destination;
}

// Writes back the byte at offset 9 XORed with 0x5a, which always differs from the original, so the
// size stays the same while the contents change; a file of nine bytes or fewer fails the final
// check.
void tamperWith(const fs::path& file) {
    std::fstream stream(file, std::ios::binary | std::ios::in | std::ios::out);
    require(stream.good(), "cannot open " + file.string());
    // A byte near the start: ELF padding in a program, so that the program still runs.
    stream.seekg(9);
    char byte = 0;
    stream.get(byte);
    stream.seekp(9);
    stream.put(static_cast<char>(byte ^ 0x5a));
    require(stream.good(), "cannot change " + file.string());
}

} // namespace halvern::testing
