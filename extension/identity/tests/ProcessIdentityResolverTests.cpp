/*
 * Drives ProcessIdentityResolver with tokens of real running processes and checks the identity it
 * resolves. Each result has a signing identifier, or "path." plus the canonical path when no valid
 * signature names the code. It may also have an owning application, from verified bundle
 * containment, the caller's confirmed-owner lookup or the universal ownership catalogue, plus the
 * executable path and the failures passed to the callback. The fixture signs copies of a sleeping
 * program under a temporary root, publishes catalogues through the application group's defaults
 * and sends every lookup through resolveToken. Later tests read the resolver's counts to tell
 * whether a process was looked up or known from what was remembered.
 */
#include "extension/identity/ProcessIdentityResolver.h"
#include "extension/identity/IdentityKey.h"
#include "shared/ownership/RuleIdentifiers.h"
#include "extension/identity/tests/RunningProgram.h"
#include "shared/ownership/UniversalApplicationCatalogue.h"
#include "platform/bundles/FileManager.h"
#include "platform/codesign/detail/DynamicLoaders.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Clock.h"
#include "platform/paths/Paths.h"
#include "platform/files/FileIdentity.h"
#include "platform/files/FileVersion.h"
#include "tests/support/Eventually.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/Spawn.h"
#include "tests/support/TestFileSystems.h"
#include "tests/support/Signing.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <iostream>
#include <linux/fs.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace halvern {
namespace {

namespace fs = std::filesystem;
using namespace halvern::testing;
using Provenance = OwnershipDecisionProvenance;

// The stock validly signed helper. Several cases rely on its team matching the team of the bundles
// it is placed in.
const TestIdentity projectHelper{TestKey::development, "com.example.helper", projectTeam};

// Builds a layout whose executable and bundle share one name. The package type defaults to APPL,
// and the framework and lower-case cases pass other values to show that those bundles own nothing.
BundleLayout bundleLayout(std::string name, std::string bundleIdentifier, std::string packageType = "APPL") {
    BundleLayout layout;
    // Copied before name is moved into layout.name, because after the move name is a moved-from
    // string.
    layout.executableName = name;
    layout.name = std::move(name);
    layout.bundleIdentifier = std::move(bundleIdentifier);
    layout.packageType = std::move(packageType);
    return layout;
}

class ProcessIdentityResolverTest : public ::testing::Test {
protected:
    // failures holds only the codes so that whole vectors can be compared. failed keeps the
    // failure objects for checks of program and reason.
    struct Result {
        std::optional<ProcessIdentityResolution> resolution;
        std::vector<std::string> failures; // their codes
        std::vector<IdentityLookupFailure> failed;
    };

    // The process exists only for this call, so its token is resolved while it is still running.
    Result resolveRunning(const fs::path& program,
                          const ProcessIdentityResolver::ConfirmedOwnerLookup& lookup = {}) {
        RunningProgram running(program);
        return resolveToken(running.token(), lookup);
    }

    Result resolveToken(const std::vector<std::uint8_t>& token,
                        const ProcessIdentityResolver::ConfirmedOwnerLookup& lookup = {}) {
        // The callback may be called any number of times. The tests compare whole vectors, so an
        // extra or repeated failure makes a test fail.
        Result result;
        result.resolution = resolver.resolve(
            token,
            [&](const IdentityLookupFailure& failure) {
                result.failures.push_back(failure.code());
                result.failed.push_back(failure);
            },
            lookup);
        return result;
    }

    // With an identity, the sleeping program is signed into place. Without one, a plain copy is
    // made, and copy_file with default options fails if the destination already exists, so every
    // unsigned tool needs its own new path.
    fs::path tool(const std::string& relative, const std::optional<TestIdentity>& identity) {
        const auto destination = root.path() / relative;
        if (identity) {
            return signing.signedCopy(sleepingProgram(), destination, *identity);
        }
        fs::create_directories(destination.parent_path());
        fs::copy_file(sleepingProgram(), destination);
        return destination;
    }

    fs::path applications() const { return root.path() / "Applications"; }

    // ASSERT_TRUE in a void helper only returns from this helper. A failed encode or store
    // therefore does not stop the calling test by itself.
    void publishCatalogue(const std::vector<UniversalApplicationDescriptor>& descriptors) {
        const auto text = json::encode(descriptors);
        ASSERT_TRUE(text);
        ASSERT_TRUE(defaults::Defaults::suite(paths::applicationGroupIdentifier)
                        ->set(defaults::Data(text->begin(), text->end()), universalApplicationCatalogKey));
    }

    // Built in order: root, then signing from root, then the resolver. They are destroyed in
    // reverse order.
    TemporaryRoot root;
    TestSigning signing{root};
    ProcessIdentityResolver resolver;
};

TEST_F(ProcessIdentityResolverTest, OnlyAProvenSignatureNamesTheCode) {
    struct Case {
        const char* name;
        std::optional<TestIdentity> identity;
        bool tampered;
        bool named;
    };
    // When named is false, the expected identifier falls back to "path." plus the canonical path.
    // An empty identifier and a key missing from the trust store end up like no signature at all.
    const Case cases[] = {
        {"developer key", projectHelper, false, true},
        {"platform key", TestIdentity{TestKey::platform, "com.example.helper", std::nullopt}, false, true},
        {"ad hoc", TestIdentity::adHoc("com.example.helper"), false, false},
        {"key the trust store lacks", TestIdentity{TestKey::untrusted, "com.example.helper", projectTeam},
         false, false},
        {"tampered", projectHelper, true, false},
        {"empty identifier", TestIdentity{TestKey::development, "", projectTeam}, false, false},
        {"unsigned", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        // The folder is named after the case, so the unsigned copy never lands on an existing
        // file.
        const auto program = tool(std::string("opt/") + c.name + "/tool", c.identity);
        if (c.tampered) {
            tamperWith(program);
        }
        const auto result = resolveRunning(program);
        ASSERT_TRUE(result.resolution) << c.name;
        // Falling back to a path identifier still counts as a resolution, and no case reports a
        // failure.
        EXPECT_TRUE(result.failures.empty()) << c.name;
        const auto canonical = bundles::canonicalPath(program).string();
        const auto& identity = result.resolution->identity;
        EXPECT_EQ(identity.signingIdentifier, c.named ? "com.example.helper" : "path." + canonical) << c.name;
        EXPECT_EQ(identity.owner, std::nullopt) << c.name;
        EXPECT_EQ(identity.ownershipProvenance, std::nullopt) << c.name;
        EXPECT_FALSE(identity.isVerifiedAppleService) << c.name;
        EXPECT_EQ(identity.serviceContextIdentifier, std::nullopt) << c.name;
        EXPECT_EQ(identity.executablePath, canonical) << c.name;
    }
}

TEST_F(ProcessIdentityResolverTest, NoProgramIsKnownByAReservedIdentifier) {
    // Each marker must not turn into a rule identifier, and no resolved rule identifier may be one
    // that rules::isReserved reports.
    for (const char* reserved : {"com.tovesmark.halvern.all-traffic-pause", "com.tovesmark.halvern.deny-unknown",
                                 "com.tovesmark.halvern.system-unattributed", "halvern.allow:com.example.editor",
                                 "com.tovesmark.halvern.system.services"}) {
        // Signed as the marker, and as the main executable of an application whose identifier is the marker.
        const auto program = tool(std::string("opt/") + reserved + "/tool",
                                  TestIdentity{TestKey::development, reserved, projectTeam});
        const auto bundle = signing.makeBundle(applications(), bundleLayout(std::string("App") + reserved, reserved),
                                               TestIdentity{TestKey::development, reserved, projectTeam});
        // The helper is signed as projectHelper, so a reserved name could reach it only through
        // the bundle that encloses it.
        const auto helper = signing.signedCopy(sleepingProgram(), bundle / "Contents/MacOS/helper", projectHelper);
        for (const auto& path : {program, helper}) {
            const auto result = resolveRunning(path);
            ASSERT_TRUE(result.resolution) << reserved;
            const auto& identity = result.resolution->identity;
            EXPECT_NE(identity.ruleIdentifier(), reserved) << path;
            EXPECT_FALSE(rules::isReserved(identity.ruleIdentifier())) << path << ": " << identity.ruleIdentifier();
        }
    }
}

TEST_F(ProcessIdentityResolverTest, OutermostSignedApplicationOfTheCodeOwnsIt) {
    const TestIdentity outerIdentity{TestKey::development, "com.example.outer", projectTeam};
    const auto outer =
        signing.makeBundle(applications(), bundleLayout("Outer", "com.example.outer"), outerIdentity);
    // Inner sits inside outer, so two bundles enclose its executable, and its expected owner is
    // outer, the outermost one.
    const auto inner =
        signing.makeBundle(outer / "Contents/Library/LoginItems", bundleLayout("Inner", "com.example.inner"),
                           TestIdentity{TestKey::development, "com.example.inner", projectTeam});
    const auto platformApp =
        signing.makeBundle(applications(), bundleLayout("Browser", "com.apple.Browser"),
                           TestIdentity{TestKey::platform, "com.apple.Browser", std::nullopt});
    // Ad hoc signed under outer's bundle identifier: claiming an identifier without a valid
    // signature gives no name and no owner.
    const auto adHocApp = signing.makeBundle(applications(), bundleLayout("Copycat", "com.example.outer"),
                                             TestIdentity::adHoc("com.example.outer"));
    // A framework bundle (FMWK) owns none of the code inside it.
    const auto framework =
        signing.makeBundle(applications(), bundleLayout("Kit", "com.example.kit", "FMWK"),
                           TestIdentity{TestKey::development, "com.example.kit", projectTeam});
    // The package type "appl" does not count as an application, so this bundle owns nothing.
    const auto lowerCase =
        signing.makeBundle(applications(), bundleLayout("Lower", "com.example.lower", "appl"),
                           TestIdentity{TestKey::development, "com.example.lower", projectTeam});
    // A developer signature without a team is not valid: such an application owns nothing.
    const auto teamless =
        signing.makeBundle(applications(), bundleLayout("Solo", "com.example.solo"),
                           TestIdentity{TestKey::development, "com.example.solo", std::nullopt});
    // An Info.plist edited after signing fails the full check, but not the one without resources.
    const TestIdentity editedIdentity{TestKey::development, "com.example.edited", projectTeam};
    const auto edited =
        signing.makeBundle(applications(), bundleLayout("Edited", "com.example.edited"), editedIdentity);
    writeInfoPlist(edited / "Contents/Info.plist", {{"CFBundleExecutable", "Edited"},
                                                    {"CFBundleIdentifier", "com.example.edited"},
                                                    {"CFBundlePackageType", "APPL"},
                                                    {"CFBundleShortVersionString", "2.0"}});
    // Makes sure the edit really breaks the full check before the case below still expects the
    // application to own its main executable.
    ASSERT_EQ(codesign::StaticCode::createWithPath(edited)->checkValidity(codesign::ValidityFlags::none),
              codesign::Status::resourceModified);
    // A signed application whose Info.plist file is gone, around a helper of its team.
    const auto bare = signing.makeBundle(applications(), bundleLayout("Bare", "com.example.bare"),
                                         TestIdentity{TestKey::development, "com.example.bare", projectTeam});
    const auto bareHelper =
        signing.signedCopy(sleepingProgram(), bare / "Contents/MacOS/helper", projectHelper);
    // Removed after the helper was signed into the bundle. The helper keeps its own identifier but
    // gets no owner.
    fs::remove(bare / "Contents/Info.plist");

    const ApplicationOwner outerOwner{"com.example.outer", bundles::canonicalPath(outer).string()};
    const ApplicationOwner platformOwner{"com.apple.Browser", bundles::canonicalPath(platformApp).string()};

    struct Case {
        const char* name;
        fs::path program;
        std::string signingIdentifier;
        std::optional<ApplicationOwner> owner;
    };
    const auto helperIn = [&](const fs::path& bundle, const char* name, const TestIdentity& identity) {
        return signing.signedCopy(sleepingProgram(), bundle / "Contents/MacOS" / name, identity);
    };
    // A helper is owned only when its team matches the application's, and a platform helper only
    // by a platform application. A signature that claims projectTeam with another team's key is
    // not valid, so the forger falls back to its path identifier.
    const Case cases[] = {
        {"main executable", outer / "Contents/MacOS/Outer", "com.example.outer", outerOwner},
        {"nested login item", inner / "Contents/MacOS/Inner", "com.example.inner", outerOwner},
        {"helper of the same team", helperIn(outer, "helper", projectHelper), "com.example.helper",
         outerOwner},
        {"helper of another team",
         helperIn(outer, "stranger", {TestKey::otherDeveloper, "com.example.stranger", otherDeveloperTeam}),
         "com.example.stranger", std::nullopt},
        {"ad hoc helper claiming the team's identifier",
         helperIn(outer, "impostor", TestIdentity::adHoc("com.example.helper")),
         "path." + bundles::canonicalPath(outer / "Contents/MacOS/impostor").string(), std::nullopt},
        {"platform helper in a platform application",
         helperIn(platformApp, "helper", {TestKey::platform, "com.apple.Browser.helper", std::nullopt}),
         "com.apple.Browser.helper", platformOwner},
        {"platform helper in another team's application",
         helperIn(outer, "platform", {TestKey::platform, "com.apple.Browser.helper", std::nullopt}),
         "com.apple.Browser.helper", std::nullopt},
        {"ad hoc application", adHocApp / "Contents/MacOS/Copycat",
         "path." + bundles::canonicalPath(adHocApp).string(), std::nullopt},
        {"framework bundle", helperIn(framework, "helper", projectHelper), "com.example.helper",
         std::nullopt},
        {"lower-case package type", helperIn(lowerCase, "helper", projectHelper), "com.example.helper",
         std::nullopt},
        {"main executable of an application without a team", teamless / "Contents/MacOS/Solo",
         "path." + bundles::canonicalPath(teamless).string(), std::nullopt},
        {"helper without a team in an application without a team",
         helperIn(teamless, "helper", {TestKey::development, "com.example.solo.helper", std::nullopt}),
         "path." + bundles::canonicalPath(teamless / "Contents/MacOS/helper").string(), std::nullopt},
        {"helper signed as the team with another team's key",
         helperIn(outer, "forger", {TestKey::otherDeveloper, "com.example.forger", projectTeam}),
         "path." + bundles::canonicalPath(outer / "Contents/MacOS/forger").string(), std::nullopt},
        {"Info.plist edited after signing", edited / "Contents/MacOS/Edited", "com.example.edited",
         ApplicationOwner{"com.example.edited", bundles::canonicalPath(edited).string()}},
        {"application without its Info.plist file", bareHelper, "com.example.helper", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = resolveRunning(c.program);
        ASSERT_TRUE(result.resolution) << c.name;
        const auto& identity = result.resolution->identity;
        EXPECT_EQ(identity.signingIdentifier, c.signingIdentifier) << c.name;
        EXPECT_EQ(identity.owner, c.owner) << c.name;
        // Any owner found here must come from verified containment. Without an owner there is no
        // provenance either.
        EXPECT_EQ(identity.ownershipProvenance,
                  c.owner ? std::optional(Provenance::verifiedContainment) : std::nullopt)
            << c.name;
        EXPECT_EQ(identity.executablePath, bundles::canonicalPath(c.program).string()) << c.name;
    }
}

TEST_F(ProcessIdentityResolverTest, KnownSystemServicesStayUnownedWithoutTheOwnershipResolver) {
    const auto platformDaemon =
        tool("usr/libexec/trustd", TestIdentity{TestKey::platform, "com.apple.trustd", std::nullopt});
    // The lookup fails the test if it is called, because a verified platform service at a system
    // path is settled before the confirmed-owner lookup is asked.
    const auto result = resolveRunning(platformDaemon, [](const ProcessOwnershipEvidence&) {
        ADD_FAILURE() << "the confirmed owner is not asked for a known service";
        return std::optional<ApplicationOwner>();
    });
    ASSERT_TRUE(result.resolution);
    const auto& identity = result.resolution->identity;
    EXPECT_EQ(identity.signingIdentifier, "com.apple.trustd");
    EXPECT_TRUE(identity.isVerifiedAppleService);
    EXPECT_EQ(identity.owner, std::nullopt);
    EXPECT_EQ(identity.ownershipProvenance, std::nullopt);
    EXPECT_EQ(result.resolution->ownershipCandidate, std::nullopt);
    // A verified service gets its own system rule. The developer-signed program below, with a
    // com.apple identifier, gets the general system-services rule and no verified flag.
    EXPECT_EQ(identity.ruleIdentifier(), "com.tovesmark.halvern.system.security");
    // The persisted catalogue was never loaded, so the ownership resolver was never consulted for
    // this service.
    EXPECT_FALSE(resolver.universalOwnershipResolver().loadedPersistedCatalog());

    const auto developerDaemon =
        tool("opt/kbd", TestIdentity{TestKey::development, "com.apple.kbd", projectTeam});
    const auto other = resolveRunning(developerDaemon);
    ASSERT_TRUE(other.resolution);
    EXPECT_FALSE(other.resolution->identity.isVerifiedAppleService);
    EXPECT_EQ(other.resolution->identity.ruleIdentifier(), "com.tovesmark.halvern.system.services");
}

TEST_F(ProcessIdentityResolverTest, FailuresAreReportedOnceWithTheirReason) {
    const auto program = tool("opt/tool", projectHelper);
    std::vector<std::uint8_t> token;
    {
        RunningProgram running(program);
        token = running.token();
        auto shorter = token;
        shorter.pop_back();
        auto longer = token;
        longer.push_back(0);
        // Each wrong size gives exactly one failure, with the size code, and no resolution.
        for (const auto& bad : {shorter, longer}) {
            const auto result = resolveToken(bad);
            EXPECT_FALSE(result.resolution);
            EXPECT_EQ(result.failures, std::vector<std::string>{"invalid-audit-token-size"});
        }
    }
    const auto stale = resolveToken(token);
    EXPECT_FALSE(stale.resolution);
    EXPECT_EQ(stale.failures, std::vector<std::string>{"audit-guest:-67001"});
}

// identityKey pairs a token with a file identity. A key that names a file with the same inode
// number but a different device must be refused with the same code a stale token gets.
TEST_F(ProcessIdentityResolverTest, AKeyNamesTheFileItsProcessRanNotAnotherWithTheSameInodeNumber) {
    struct Case {
        std::string name;
        fs::path program;
        codesign::ExecutableFile other; // a file with the program's inode number
    };
    std::vector<Case> cases;
    // A platform program: were the file not checked, its signing identifier would be read from the live process.
    const std::pair<const char*, std::optional<TestIdentity>> programs[] = {
        {"developer", projectHelper},
        {"platform", TestIdentity{TestKey::platform, "com.example.helper", std::nullopt}},
    };
    for (const auto& [name, identity] : programs) {
        const auto program = tool(std::string("opt/") + name, identity);
        const auto file = files::identityAt(AT_FDCWD, program.c_str());
        ASSERT_TRUE(file);
        // Adding one to the device gives an identity that shares the inode number but names
        // another device.
        cases.push_back({name, program, {file->device + 1, file->inode}});
    }
    // A btrfs subvolume and its snapshot hold copies with one inode number on one file system (the same
    // superblock): each is named by its own subvolume's device.
    const auto subvolume = [](const TestFileSystems& volumes, const std::string& name) -> std::optional<fs::path> {
        for (const auto& volume : volumes.volumes()) {
            if (volume.name == name) {
                return volume.folder;
            }
        }
        return std::nullopt;
    };
    std::unique_ptr<TestFileSystems> volumes;
    // Volumes are made only as root inside a private mount namespace. The callback copies the
    // btrfs program into each volume's folder.
    if (::geteuid() == 0 && enterPrivateMountNamespace()) {
        const auto program = tool("opt/btrfs", projectHelper);
        volumes = std::make_unique<TestFileSystems>(
            root.path() / "volumes", [&](const fs::path& folder) { fs::copy_file(program, folder / "program"); });
    }
    const auto inSubvolume = volumes ? subvolume(*volumes, "btrfs subvolume") : std::nullopt;
    const auto inSnapshot = volumes ? subvolume(*volumes, "btrfs snapshot") : std::nullopt;
    // Both copies must exist, and the equal inode numbers are asserted so that the case really
    // pairs one inode number with two subvolumes.
    if (inSubvolume && inSnapshot) {
        const auto program = *inSubvolume / "program";
        const auto copy = files::identityAt(AT_FDCWD, (*inSnapshot / "program").c_str());
        ASSERT_TRUE(copy);
        ASSERT_EQ(copy->inode, files::identityAt(AT_FDCWD, program.c_str())->inode);
        cases.push_back({"btrfs subvolume", program, *copy});
    } else {
        std::cout << "the btrfs case needs root and btrfs: " << (volumes ? "no btrfs here" : "not root") << "\n";
    }
    for (const auto& test : cases) {
        RunningProgram running(test.program);
        const auto ran = files::identityAt(AT_FDCWD, test.program.c_str());
        ASSERT_TRUE(ran) << test.name;
        // The key made from the file the process really ran must resolve, so the refusal below
        // comes only from the substituted file.
        EXPECT_TRUE(resolveToken(identityKey(running.token(), *ran)).resolution) << test.name;
        const auto result = resolveToken(identityKey(running.token(), test.other));
        EXPECT_FALSE(result.resolution) << test.name;
        EXPECT_EQ(result.failures, std::vector<std::string>{"audit-guest:-67001"}) << test.name;
    }
}

TEST_F(ProcessIdentityResolverTest, AProgramThatADynamicLoaderRunsIsUnidentified) {
    // The loader the system's programs ask for, running each: the kernel knows only the loader as the executable.
    const auto loader = codesign::detail::interpreterOf("/bin/sh");
    ASSERT_TRUE(loader);
    const std::pair<const char*, std::optional<TestIdentity>> programs[] = {
        {"developer", projectHelper},
        {"platform", TestIdentity{TestKey::platform, "com.example.helper", std::nullopt}},
        {"unsigned", std::nullopt},
    };
    for (const auto& [name, identity] : programs) {
        const auto program = tool(std::string("opt/") + name, identity);
        // The second argument, 60, is passed on to the program the loader runs.
        ChildProcess running(*loader, {program.string(), "60"});
        const auto token = codesign::AuditToken::forProcess(running.pid())->bytes();
        const auto result = resolveToken({token.begin(), token.end()});
        EXPECT_FALSE(result.resolution) << program;
        // Signed or not, every program run through the loader gives one and the same failure code.
        EXPECT_EQ(result.failures, std::vector<std::string>{"audit-guest:-67014"}) << program;
    }
}

TEST_F(ProcessIdentityResolverTest, CodeIsNamedByWhereItLiesHereNeverByThePathItsOwnNamespaceShows) {
    if (!canMakeMountNamespaces()) {
        GTEST_SKIP() << "this machine lets no one make a user namespace";
    }
    // A vendor's application, and a program of the same vendor that runs on its own.
    const TestIdentity vendor{TestKey::development, "com.example.vendor", "TEAMVENDOR"};
    const auto bundle = signing.makeBundle(applications(), bundleLayout("Vendor", "com.example.vendor"), vendor);
    const auto bundleExecutable = bundle / "Contents/MacOS/Vendor";
    const auto other = tool("opt/other", TestIdentity{TestKey::development, "com.example.other", "TEAMVENDOR"});
    const auto plain = tool("opt/plain", std::nullopt);
    // A baseline: run normally, the bundle's main executable resolves to its bundle identifier.
    ASSERT_EQ(resolveRunning(bundleExecutable).resolution->identity.ruleIdentifier(), "com.example.vendor");

    const auto located = [](const fs::path& file) { return bundles::canonicalPath(file).string(); };
    // covered is the path the process sees in its own namespace. The expected identity always
    // comes from file at its real location.
    const struct {
        fs::path file;
        fs::path covered;
        std::string signingIdentifier;
        std::optional<std::string> executablePath;
    } cases[] = {
        // Over the application's main executable, in its bundle: each is still itself, owned by nothing.
        {other, bundleExecutable, "com.example.other", located(other)},
        {plain, bundleExecutable, "path." + located(plain), located(plain)},
        // Over a program of the system.
        {plain, "/usr/bin/python3.11", "path." + located(plain), located(plain)},
    };
    for (const auto& c : cases) {
        // The process runs file while its own namespace shows it at covered, and 60 is passed as
        // its argument.
        auto running = runCovering(c.file, c.covered, {"60"});
        const auto token = codesign::AuditToken::forProcess(running.pid())->bytes();
        const auto result = resolveToken({token.begin(), token.end()});
        ASSERT_TRUE(result.resolution) << c.file << " over " << c.covered;
        const auto& identity = result.resolution->identity;
        EXPECT_EQ(identity.signingIdentifier, c.signingIdentifier) << c.covered;
        EXPECT_EQ(identity.owner, std::nullopt) << c.covered;
        EXPECT_EQ(identity.executablePath, c.executablePath) << c.covered;
    }

    // Run from a file system that only its own namespace shows: by its proven signature alone, or not at all.
    const auto folder = root.path() / "private";
    fs::create_directories(folder);
    // The signed bundle executable resolves by its signature alone, with no path. The unsigned
    // program has nothing to name it and fails.
    for (const auto& program : {bundleExecutable, plain}) {
        auto running = runFromPrivateFileSystem(program, folder, {"60"});
        const auto token = codesign::AuditToken::forProcess(running.pid())->bytes();
        const auto result = resolveToken({token.begin(), token.end()});
        if (program == plain) {
            EXPECT_FALSE(result.resolution);
            EXPECT_EQ(result.failures, std::vector<std::string>{"static-code:-67015"});
            // Told by the path its own view gives it, and why in words.
            ASSERT_EQ(result.failed.size(), 1u);
            // The failure names the program by the path inside the process's own view: the
            // canonical folder followed by the file name.
            EXPECT_EQ(result.failed[0].program, fs::canonical(folder) / plain.filename());
            EXPECT_EQ(result.failed[0].reason(), "no such file in the filter's view of the files");
            continue;
        }
        ASSERT_TRUE(result.resolution);
        const auto& identity = result.resolution->identity;
        EXPECT_EQ(identity.signingIdentifier, "com.example.vendor");
        EXPECT_EQ(identity.owner, std::nullopt);
        EXPECT_EQ(identity.executablePath, std::nullopt);
    }
}

TEST_F(ProcessIdentityResolverTest, OwnerCacheAnswersUntilTheBundleChanges) {
    const TestIdentity identity{TestKey::development, "com.example.outer", projectTeam};
    const auto bundle =
        signing.makeBundle(applications(), bundleLayout("Outer", "com.example.outer"), identity);
    // Checks the bundle's owner, team, Apple flag and canonical main executable, and remembers the
    // answer for this bundle.
    const auto first = resolver.signedApplication(bundle);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->owner, (ApplicationOwner{"com.example.outer", bundle.string()}));
    EXPECT_EQ(first->team, projectTeam);
    EXPECT_FALSE(first->isApple);
    EXPECT_EQ(first->mainExecutable, bundles::canonicalPath(bundle / "Contents/MacOS/Outer"));

    // Without its anchor the signature no longer verifies, but the unchanged bundle is not examined.
    fs::remove_all(paths::trustFolder() / "developer");
    // The answer stays the same after the trust anchor is deleted, because the unchanged bundle is
    // not examined again.
    EXPECT_TRUE(resolver.signedApplication(bundle));

    // Signing again rewrites the main executable: a new key, and a fresh examination that finds no anchor.
    signing.sign(bundle, identity);
    fs::remove_all(paths::trustFolder() / "developer");
    // After re-signing, the changed bundle is examined again and, with no anchor, is no longer a
    // signed application.
    EXPECT_FALSE(resolver.signedApplication(bundle));
}

TEST_F(ProcessIdentityResolverTest, UnclaimedProcessesGoToTheOwnershipResolver) {
    // The requirement ties the service identifier to projectTeam. The suite bundle declares it as
    // a privileged executable and the catalogue lists it, which lets the resolver attach the
    // helper to the suite automatically.
    const DeclaredApplicationService service{
        "com.example.helperd", std::string("anchor apple generic and identifier \"com.example.helperd\" and "
                                           "certificate leaf[subject.OU] = \"") +
                                   projectTeam + "\""};
    auto layout = bundleLayout("Suite", "com.example.suite");
    layout.privilegedExecutables = {{service.identifier, service.requirement}};
    const auto suite = bundles::canonicalPath(signing.makeBundle(
        applications(), layout, TestIdentity{TestKey::development, "com.example.suite", projectTeam}));
    UniversalApplicationDescriptor declaring;
    declaring.owner = {"com.example.suite", suite.string()};
    declaring.displayName = "Suite";
    declaring.mainExecutablePath = (suite / "Contents/MacOS/Suite").string();
    declaring.teamIdentifier = projectTeam;
    declaring.declaredServices = {service};
    publishCatalogue({declaring});

    const auto daemon = tool("Library/PrivilegedHelperTools/com.example.helperd",
                             TestIdentity{TestKey::development, "com.example.helperd", projectTeam});
    const auto canonical = bundles::canonicalPath(daemon).string();
    std::optional<ProcessOwnershipEvidence> asked;
    // The confirmed-owner lookup is asked first and answers nothing, so the ownership resolver
    // makes the decision.
    const auto result = resolveRunning(daemon, [&](const ProcessOwnershipEvidence& evidence) {
        asked = evidence;
        return std::optional<ApplicationOwner>();
    });
    ASSERT_TRUE(result.resolution);
    // The evidence carries the identifier, the canonical path and the team, and both trailing
    // flags are expected false.
    EXPECT_EQ(asked, (ProcessOwnershipEvidence{"com.example.helperd", canonical, projectTeam, false, false}));
    EXPECT_EQ(result.resolution->identity.owner, declaring.owner);
    EXPECT_EQ(result.resolution->identity.ownershipProvenance, Provenance::automaticMultiSignal);
    ASSERT_TRUE(result.resolution->ownershipCandidate);
    const auto& candidate = *result.resolution->ownershipCandidate;
    // The candidate key is the identifier and the canonical path joined by a bar. The confidence
    // is pinned to its exact value.
    EXPECT_EQ(candidate.processKey, "com.example.helperd|" + canonical);
    EXPECT_EQ(candidate.confidencePercent, 96);
    EXPECT_EQ(candidate.state, OwnershipCandidateState::automatic);

    // The user's confirmation decides before anything else.
    const ApplicationOwner chosen{"com.example.chosen", "/Applications/Chosen.app"};
    const auto confirmed =
        resolveRunning(daemon, [&](const ProcessOwnershipEvidence&) { return std::optional(chosen); });
    ASSERT_TRUE(confirmed.resolution);
    EXPECT_EQ(confirmed.resolution->identity.owner, chosen);
    EXPECT_EQ(confirmed.resolution->identity.ownershipProvenance, Provenance::manualConfirmation);
    EXPECT_EQ(confirmed.resolution->ownershipCandidate, std::nullopt);
}

TEST_F(ProcessIdentityResolverTest, APublishedCatalogueCannotMakeAnotherTeamsProgramAServiceOfAnApplication) {
    // The allowed application declares no service; the published catalogue says it declares the attacker's
    // program, under the attacker's team.
    const auto allowed = bundles::canonicalPath(
        signing.makeBundle(applications(), bundleLayout("Allowed", "com.example.allowed"),
                           TestIdentity{TestKey::development, "com.example.allowed", projectTeam}));
    // The catalogue gives the allowed application a second executable and a service under
    // otherDeveloperTeam, which the bundle's own signature does not bear out.
    UniversalApplicationDescriptor claimed;
    claimed.owner = {"com.example.allowed", allowed.string()};
    claimed.displayName = "Allowed";
    claimed.mainExecutablePath = (allowed / "Contents/MacOS/Allowed").string();
    claimed.executableRelativePaths = {"Contents/MacOS/Allowed", "Contents/Library/LaunchServices/grabber"};
    claimed.teamIdentifier = otherDeveloperTeam;
    claimed.declaredServices = {{"com.example.agent", "anchor apple generic"}};
    publishCatalogue({claimed});

    // Signed with the team and service identifier the catalogue names, but it lies outside the
    // bundle.
    const auto attacker = tool(
        "home/user/grabber", TestIdentity{TestKey::otherDeveloper, "com.example.agent", otherDeveloperTeam});
    const auto result = resolveRunning(attacker);
    ASSERT_TRUE(result.resolution);
    EXPECT_EQ(result.resolution->identity.signingIdentifier, "com.example.agent");
    EXPECT_EQ(result.resolution->identity.owner, std::nullopt);
    EXPECT_EQ(result.resolution->identity.ownershipProvenance, std::nullopt);
    // Only a suggestion from the bundle identifier it shares, which decides nothing.
    ASSERT_TRUE(result.resolution->ownershipCandidate);
    EXPECT_EQ(result.resolution->ownershipCandidate->provenance, Provenance::suggestion);
    EXPECT_EQ(result.resolution->ownershipCandidate->confidencePercent, 48);
}

TEST_F(ProcessIdentityResolverTest, TheCatalogueIsLoadedOnceAndScannedWhenNothingIsPublished) {
    // The editor bundle sits one folder below Applications. With no catalogue published, it is
    // found by the scan.
    signing.makeBundle(applications() / "Tools", bundleLayout("Editor", "com.example.editor"),
                       TestIdentity{TestKey::development, "com.example.editor", projectTeam});
    const auto helper = tool("opt/example/com.example.helper", projectHelper);
    const auto first = resolveRunning(helper);
    ASSERT_TRUE(first.resolution);
    auto& ownership = resolver.universalOwnershipResolver();
    EXPECT_TRUE(ownership.loadedPersistedCatalog());
    // Exactly one descriptor, the editor, came out of loading.
    ASSERT_EQ(ownership.descriptors().size(), 1u);
    EXPECT_EQ(ownership.descriptors()[0].owner.bundleIdentifier, "com.example.editor");
    // A suggestion decides nothing.
    EXPECT_EQ(first.resolution->identity.owner, std::nullopt);
    ASSERT_TRUE(first.resolution->ownershipCandidate);
    EXPECT_EQ(first.resolution->ownershipCandidate->provenance, Provenance::suggestion);
    EXPECT_EQ(first.resolution->ownershipCandidate->confidencePercent, 64);

    signing.makeBundle(applications(), bundleLayout("Viewer", "com.example.viewer"),
                       TestIdentity{TestKey::development, "com.example.viewer", projectTeam});
    // A bundle added after the first load does not appear, so the catalogue is neither loaded nor
    // scanned a second time.
    resolveRunning(helper);
    EXPECT_EQ(ownership.descriptors().size(), 1u);
}

// A program looked up once is known at its next processes from what was remembered of it, without its code
// being read again, for as long as nothing that decides who it is has changed; each change below has the next
// process looked up again.
TEST_F(ProcessIdentityResolverTest, AProgramsNextProcessesAreKnownWithoutALookupUntilWhatDecidesItChanges) {
    // The files made here are settled: they changed more than a while before the time this clock shows.
    const double realNow = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Set 60 seconds past real time so that files made now look settled. It is kept in a
    // unique_ptr so it can be reset and replaced later.
    auto clock = std::make_unique<dispatch::TestClock>(1000.0, realNow + 60);
    const auto signedTool = tool("opt/remembered/signed", projectHelper);
    const auto plain = tool("opt/remembered/plain", std::nullopt);
    // Whether a new process of the program was looked up (its code read), and who it was taken for.
    const auto next = [&](const fs::path& program, const ProcessIdentityResolver::ConfirmedOwnerLookup& lookup = {}) {
        const auto before = resolver.counts().lookedUp;
        const auto result = resolveRunning(program, lookup);
        EXPECT_TRUE(result.resolution) << program;
        return std::pair{resolver.counts().lookedUp > before,
                         result.resolution ? result.resolution->identity : TrafficSourceIdentity{}};
    };
    for (const auto& program : {signedTool, plain}) {
        const auto [lookedUp, identity] = next(program);
        EXPECT_TRUE(lookedUp) << program;
        const auto [again, same] = next(program);
        EXPECT_FALSE(again) << program << ": its second process is known from the first";
        EXPECT_EQ(same, identity) << program;
    }
    // One remembered entry for each of the two programs.
    EXPECT_EQ(resolver.counts().remembered, 2u);

    // Rewritten in place, with the very same bytes: another version of the file.
    const auto bytes = [&] {
        std::ifstream in(signedTool, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // Truncating and writing the same bytes back makes a new version of the file, though its
    // contents are unchanged.
    std::ofstream(signedTool, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_TRUE(next(signedTool).first) << "rewritten in place";
    EXPECT_FALSE(next(signedTool).first) << "and known again after that lookup";

    // Another path to the same file: another program.
    const auto linked = root.path() / "opt/remembered/linked";
    // A hard link is a new path, so the resolver treats it as another program with its own path
    // identifier.
    fs::create_hard_link(plain, linked);
    const auto [linkedLookedUp, linkedIdentity] = next(linked);
    EXPECT_TRUE(linkedLookedUp) << "a hard link";
    EXPECT_EQ(linkedIdentity.signingIdentifier, "path." + bundles::canonicalPath(linked).string());
    // The link changed the file's status: its first path is looked up again once too.
    EXPECT_TRUE(next(plain).first);

    // The user confirms an owner for the signed program: each process asks again, and one that finds another
    // answer is looked up.
    const ApplicationOwner chosen{"com.example.chosen", "/Applications/Chosen.app"};
    // Always answers chosen, so the answer differs from the one remembered for the earlier
    // processes.
    const auto choosing = [&](const ProcessOwnershipEvidence&) { return std::optional(chosen); };
    const auto [confirmedLookedUp, confirmedIdentity] = next(signedTool, choosing);
    EXPECT_TRUE(confirmedLookedUp) << "an owner confirmed since";
    EXPECT_EQ(confirmedIdentity.owner, chosen);
    // Once the new answer has been looked up, a process that gets the same answer is known again.
    EXPECT_FALSE(next(signedTool, choosing).first);

    // A program in an application bundle: its owner depends on the bundle's files, which are not remembered.
    const auto bundle = signing.makeBundle(applications(), bundleLayout("Kept", "com.example.kept"),
                                           TestIdentity{TestKey::development, "com.example.kept", projectTeam});
    const auto bundled = signing.signedCopy(sleepingProgram(), bundle / "Contents/MacOS/helper", projectHelper);
    EXPECT_TRUE(next(bundled).first);
    // Each process of a program inside a bundle is looked up again, because the bundle's files are
    // not remembered.
    EXPECT_TRUE(next(bundled).first) << "a program in a bundle";

    // A file changed just now: a coarse clock may give its next change the same change time.
    clock.reset();
    clock = std::make_unique<dispatch::TestClock>(1000.0, realNow);
    const auto fresh = tool("opt/remembered/fresh", std::nullopt);
    EXPECT_TRUE(next(fresh).first);
    EXPECT_TRUE(next(fresh).first) << "a file changed within the settling time";
    clock.reset();
    // Back to 60 seconds ahead, so the files made later count as settled.
    clock = std::make_unique<dispatch::TestClock>(1000.0, realNow + 60);

    if (::geteuid() != 0) {
        std::cout << "the cases of another user and of a user's mount need root\n";
        return;
    }
    // Another user's process of the program.
    for (auto folder = plain.parent_path(); folder != root.path().parent_path(); folder = folder.parent_path()) {
        fs::permissions(folder, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    }
    const auto asNobody = [&](const fs::path& program) {
        const auto before = resolver.counts().lookedUp;
        auto child = ChildProcess::forked([&] {
            const std::string name = program.string();
            // Groups are dropped first, then the group ID, then the user ID, because after setuid
            // the process can no longer change its group. The exec runs only if all three calls
            // succeed, and otherwise the child returns false.
            if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
                ::execl(name.c_str(), name.c_str(), "60", nullptr);
            }
            return false;
        });
        const auto file = files::identityAt(AT_FDCWD, program.c_str());
        // Waits until /proc shows the child's executable is the program's file, so the token is
        // taken after the exec and not from the forked copy of the test.
        EXPECT_TRUE(eventually([&] {
            return files::identityAt(AT_FDCWD, ("/proc/" + std::to_string(child.pid()) + "/exe").c_str()) == file;
        })) << "it runs the program";
        const auto token = codesign::AuditToken::forProcess(child.pid());
        // The token must carry the user ID the child switched to.
        EXPECT_TRUE(token && token->realUserId() == 65534);
        if (token) {
            const auto bytes = token->bytes();
            EXPECT_TRUE(resolveToken({bytes.begin(), bytes.end()}).resolution);
        }
        return resolver.counts().lookedUp > before;
    };
    EXPECT_TRUE(asNobody(plain)) << "another user";
    // A second process of that same user is known without a lookup.
    EXPECT_FALSE(asNobody(plain)) << "that user's next process";

    // A mount that runs no set-user-ID programs, as a user's own (FUSE, an attached image, a namespace's) are.
    if (!enterPrivateMountNamespace()) {
        std::cout << "no mount namespace of the test's own\n";
        return;
    }
    const auto userMount = root.path() / "user-mount";
    fs::create_directories(userMount);
    // A tmpfs with nosuid and nodev in the private namespace. A program on such a mount is looked
    // up every time.
    ASSERT_EQ(::mount("tmpfs", userMount.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
    fs::copy_file(plain, userMount / "program");
    EXPECT_TRUE(next(userMount / "program").first);
    EXPECT_TRUE(next(userMount / "program").first) << "on a mount without set-user-ID programs";
    ::umount2(userMount.c_str(), MNT_DETACH);
}

// Clones `source` (on the same btrfs volume) into a new executable file at `file`: at once, whatever its size.
bool cloneTo(const fs::path& source, const fs::path& file) {
    const int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    // O_EXCL makes the clone fail when the file already exists, instead of overwriting it.
    const int to = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    // The ioctl runs only when both opens succeeded. FICLONE makes the new file share the source's
    // data instead of copying it.
    const bool cloned = from >= 0 && to >= 0 && ::ioctl(to, FICLONE, from) == 0;
    ::close(from);
    ::close(to);
    return cloned;
}

// On btrfs, any user may delete a subvolume and snapshot another into its place, whose files keep their inode
// numbers and change times and may get the deleted one's device: a program there made in the same tick of the
// clock as the one remembered has its device, inode, change time and path, and is another program all the same.
TEST_F(ProcessIdentityResolverTest, AnImpostorSnapshottedIntoARememberedProgramsPlaceIsLookedUp) {
    if (::geteuid() != 0 || !enterPrivateMountNamespace()) {
        GTEST_SKIP() << "btrfs volumes need root and a mount namespace of the test's own";
    }
    BtrfsVolume volume(root.path() / "btrfs");
    if (!volume.missing().empty()) {
        GTEST_SKIP() << volume.missing();
    }
    const double realNow = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Every file made here counts as settled, so nothing is looked up again only because it is
    // new.
    dispatch::TestClock clock(1000.0, realNow + 60); // every file made here is settled
    const auto top = volume.folder();
    const auto remembered = tool("opt/remembered", projectHelper);
    const auto impostor = tool("opt/impostor", TestIdentity{TestKey::development, "com.example.impostor", projectTeam});
    fs::copy_file(remembered, top / "remembered");
    fs::copy_file(impostor, top / "impostor");
    const auto place = top / "first" / "program";
    // Opens the file only to read its version, which holds the file identity, the volume and the
    // change time, and closes it again.
    const auto versionAt = [](const fs::path& path) {
        const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        auto version = files::versionOf(file);
        ::close(file);
        return version;
    };
    // Whether a new process of the program at the place was looked up, and whom it was taken for.
    const auto next = [&] {
        const auto before = resolver.counts().lookedUp;
        const auto result = resolveRunning(place);
        EXPECT_TRUE(result.resolution);
        return std::pair{resolver.counts().lookedUp > before,
                         result.resolution ? result.resolution->identity.signingIdentifier : ""};
    };
    // The two files' change times match once both were made in one tick of the clock; the snapshot's device number
    // is the deleted subvolume's unless another mount took it meanwhile. Tried again until both hold.
    bool tried = false;
    // At most 50 attempts. Each one deletes and recreates both subvolumes and clones both
    // programs, and an attempt whose change times or inode numbers differ is skipped.
    for (int attempt = 0; attempt < 50 && !tried; ++attempt) {
        volume.deleteSubvolume(top / "first");
        volume.deleteSubvolume(top / "second");
        ASSERT_TRUE(volume.makeSubvolume(top / "first") && volume.makeSubvolume(top / "second"));
        ASSERT_TRUE(cloneTo(top / "remembered", place) && cloneTo(top / "impostor", top / "second" / "program"));
        const auto first = versionAt(place);
        const auto second = versionAt(top / "second" / "program");
        ASSERT_TRUE(first && second);
        if (first->changed != second->changed || first->file.inode != second->file.inode) {
            continue;
        }
        // The first process is looked up and named as the remembered program, and the second is
        // known without a lookup.
        ASSERT_EQ(next(), std::pair(true, std::string("com.example.helper")));
        ASSERT_EQ(next(), std::pair(false, std::string("com.example.helper"))) << "remembered";
        ASSERT_TRUE(volume.deleteSubvolume(top / "first"));
        // The snapshot of second now sits at first, so the impostor lies at the very path that was
        // remembered.
        ASSERT_TRUE(volume.snapshot(top / "second", top / "first"));
        const auto inPlace = versionAt(place);
        // Only when the file identity at the place equals the remembered one does this attempt
        // test the case.
        if (!inPlace || inPlace->file != first->file) {
            continue; // another device: not the case
        }
        ASSERT_EQ(inPlace->changed, first->changed);
        // Only the volume tells them apart. With file identity and change time equal, the lookup
        // must still notice the other program.
        EXPECT_NE(inPlace->volume, first->volume);
        EXPECT_EQ(next(), std::pair(true, std::string("com.example.impostor"))) << "taken for the program remembered";
        tried = true;
    }
    if (!tried) {
        std::cout << "no two files made in one tick, or the snapshot never took the deleted subvolume's device\n";
    }
}

TEST(ProcessIdentityLocations, EnclosingApplicationBundles) {
    struct Case {
        const char* location;
        std::vector<fs::path> bundles;
    };
    const Case cases[] = {
        {"/", {}},
        {"/Applications/Outer.app", {"/Applications/Outer.app"}},
        {"/Applications/Outer.app/Contents/Library/LoginItems/Inner.app/Contents/MacOS/Inner",
         {"/Applications/Outer.app/Contents/Library/LoginItems/Inner.app", "/Applications/Outer.app"}},
        {"/Applications/Outer.app/Contents/Library/LoginItems/Inner.app",
         {"/Applications/Outer.app/Contents/Library/LoginItems/Inner.app", "/Applications/Outer.app"}},
        {"/Apps.app/Tools/tool", {}},
        {"/Applications/Outer.APP/Contents/MacOS/helper", {"/Applications/Outer.APP"}},
        {"/opt/tool", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(enclosingApplicationBundles(c.location), c.bundles) << c.location;
    }
}

TEST(ProcessIdentityLocations, SystemLocations) {
    // /System and anything under it, /usr/libexec and /usr/sbin count as system locations. A name
    // that only starts with /System, and /usr/bin, /usr/local/libexec, /Library and /bin do not.
    for (const char* system : {"/System", "/System/Library/x", "/usr/libexec/x", "/usr/sbin/x"}) {
        EXPECT_TRUE(isSystemExecutablePath(system)) << system;
    }
    for (const char* other : {"/Systemx", "/usr/bin/curl", "/usr/local/libexec/x", "/Library/x", "/bin/x"}) {
        EXPECT_FALSE(isSystemExecutablePath(other)) << other;
    }
    TemporaryRoot root;
    // The same rule holds for paths under the temporary root.
    EXPECT_TRUE(isSystemExecutablePath(root.path() / "System/Library/x"));
    EXPECT_FALSE(isSystemExecutablePath(root.path() / "opt/x"));
}

} // namespace
} // namespace halvern
