#pragma once

#include "tests/support/TemporaryRoot.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>

// Signed fixtures for the tests of every subsystem: programs and application bundles signed under
// chosen identities inside a temporary root, with the keys to sign them installed in its trust
// folder. Failures throw std::runtime_error, which fails the test that asked.
namespace halvern::testing {

// The keys a fixture can be signed with.
enum class TestKey {
    development,    // the build's development key: a developer anchor of every team it signs for
    platform,       // installed under <trust>/platform: "anchor apple", any team
    otherDeveloper, // a second developer anchor, of the team otherDeveloperTeam only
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
inline constexpr const char* projectTeam = HALVERN_TEAM_IDENTIFIER;
// The one team whose key TestKey::otherDeveloper is: its signatures naming any other team do not verify.
inline constexpr const char* otherDeveloperTeam = "ZZZZZZZZZZ";

// The group the tests make programs setgid to, as an installation makes the app setgid to a group of its own:
// no user of the tests is in it, and it owns nothing else.
inline constexpr gid_t secureExecutionGroup = 65532;

// Makes the program at `path` root's and setgid to secureExecutionGroup (mode 2755), as an installation
// installs the app: whoever runs it, the kernel starts it in secure execution. Needs root; throws otherwise.
void installForSecureExecution(const std::filesystem::path& path);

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
    std::map<std::string, std::string> privilegedExecutables; // SMPrivilegedExecutables, when any
};

// Signing keys under a temporary root, laid out as the build's development root: the development key
// under <trust>/developer/<projectTeam>, and under <trust>/developer/<team> for every other team a
// fixture is signed for with it; a platform key under <trust>/platform; a second developer key under
// <trust>/developer/<otherDeveloperTeam>; and an untrusted key. Private keys in <root>/test-keys.
class TestSigning {
public:
    explicit TestSigning(const TemporaryRoot& root);

    std::filesystem::path privateKeyFile(TestKey key) const;

    // Signs the executable or bundle at `path` as `identity`, replacing any signature. Signing with the
    // development key under a team makes it an anchor of that team first.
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

// Writes an XML Info.plist holding these text entries, and SMPrivilegedExecutables when services are given.
void writeInfoPlist(const std::filesystem::path& file, const std::map<std::string, std::string>& texts,
                    const std::map<std::string, std::string>& privilegedExecutables = {});

// A copy of `program` stretched by a hole (a sparse file, taking no room on disk) and then ad hoc signed as
// `identifier`, `length` bytes in all. It runs as the program; its recorded digest is wrong, so a check that
// hashed it would find it modified.
std::filesystem::path sparseAdHocCopy(const std::filesystem::path& program,
                                      const std::filesystem::path& destination, const std::string& identifier,
                                      std::uint64_t length);

// Changes one byte of a signed file's original bytes, so that its digest no longer matches.
void tamperWith(const std::filesystem::path& file);

} // namespace halvern::testing
