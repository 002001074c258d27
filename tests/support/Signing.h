#pragma once

#include "tests/support/TemporaryRoot.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

// Signed fixtures for the tests of every subsystem: programs and application bundles signed under
// chosen identities inside a temporary root, with the keys to sign them installed in its trust
// folder. Failures throw std::runtime_error, which fails the test that asked.
namespace halvern::testing {

// The keys a fixture can be signed with.
enum class TestKey {
    development,    // the build's development key (a developer anchor; the build signs with it)
    platform,       // installed under <trust>/platform: "anchor apple"
    otherDeveloper, // a second developer anchor, for code of another team
    untrusted,      // installed nowhere: its signatures verify with no anchor
};

// Who a fixture is signed as. Without a key the signature is ad hoc (and has no team).
struct TestIdentity {
    std::optional<TestKey> key;
    std::string identifier;
    std::optional<std::string> team;

    static TestIdentity adHoc(std::string identifier) {
        return {std::nullopt, std::move(identifier), std::nullopt};
    }
};

// The team identifier the project's programs are signed under.
inline constexpr const char* projectTeam = "Q4MZ8KT1VR";

// The build folder (HALVERN_BUILD_DIR, set by halvern_tests) and what the build makes there.
std::filesystem::path buildFolder();
std::filesystem::path codesignTool();
std::filesystem::path developmentKeyFile();
std::filesystem::path developmentPublicKeyFile();

// A small program to copy and sign: it sleeps for as many seconds as its first argument says.
std::filesystem::path sleepingProgram();

// What a minimal application bundle holds.
struct BundleLayout {
    std::string name;                                  // the bundle is <name>.app
    std::string bundleIdentifier;                      // CFBundleIdentifier
    std::string executableName;                        // CFBundleExecutable; Contents/MacOS/<executableName>
    std::filesystem::path program = sleepingProgram(); // copied as the main executable
    std::string packageType = "APPL";                  // CFBundlePackageType
    std::map<std::string, std::string> otherTexts;     // further text entries of the Info.plist
};

// Signing keys under a temporary root: the development anchor installed as
// <trust>/developer/development.pub, a platform key under <trust>/platform, a second developer key
// under <trust>/developer and an untrusted key; private keys in <root>/test-keys.
class TestSigning {
public:
    explicit TestSigning(const TemporaryRoot& root);

    std::filesystem::path privateKeyFile(TestKey key) const;

    // Signs the executable or bundle at `path` as `identity`, replacing any signature.
    void sign(const std::filesystem::path& path, const TestIdentity& identity) const;

    // Copies `program` to `destination` (folders made as needed) and signs the copy.
    std::filesystem::path signedCopy(const std::filesystem::path& program,
                                     const std::filesystem::path& destination,
                                     const TestIdentity& identity) const;

    // Makes `<folder>/<name>.app` and signs it when an identity is given.
    std::filesystem::path makeBundle(const std::filesystem::path& folder, const BundleLayout& layout,
                                     const std::optional<TestIdentity>& identity) const;

private:
    std::filesystem::path keyFolder;
};

// Writes an XML Info.plist holding these text entries.
void writeInfoPlist(const std::filesystem::path& file, const std::map<std::string, std::string>& texts);

// Changes one byte of a signed file's original bytes, so that its digest no longer matches.
void tamperWith(const std::filesystem::path& file);

} // namespace halvern::testing
