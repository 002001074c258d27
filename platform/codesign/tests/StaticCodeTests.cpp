/*
 * Tests StaticCode and signCode on programs and bundles that the SignedProgramTest fixture signs
 * into a temporary root. One table of signature kinds runs through checkValidity under each flag
 * and two requirements, and through signingInformation. Further tests cover several areas,
 * starting with the text of designated requirements and their round trip through data. Others
 * check that file and trust-store changes are noticed at the next check, and that re-signing
 * replaces rather than stacks. The rest cover refusals to sign, bundles sealed through their
 * Info.plist, the code size bound, paths that are not code, and symbolic links.
 */
#include "platform/codesign/SignatureBlock.h"
#include "platform/codesign/Signer.h"
#include "platform/codesign/StaticCode.h"
#include "platform/codesign/tests/SignedProgramTest.h"
#include "platform/paths/Paths.h"
#include "tests/support/Signing.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace halvern::codesign {
namespace {

namespace fs = std::filesystem;
using testing::TestIdentity;
using testing::TestKey;

// A fixture of its own, so each test starts with a fresh temporary root and trust store.
class StaticCodeTest : public SignedProgramTest {};

// Reads the whole file as bytes, so the original program can be compared with the signed copy.
std::vector<std::uint8_t> contents(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// This equals the development case's designated requirement without its identifier clause, so in
// the table below only the "development" case satisfies it.
const std::string teamRequirement = "anchor apple generic and certificate leaf[subject.OU] = \"Q4MZ8KT1VR\"";

// A single StaticCode per case is checked under every flag and both requirements, and its
// signingInformation is checked against the same expectations.
TEST_F(StaticCodeTest, ValidityOfEachKindOfSignature) {
    struct Case {
        std::string name;
        std::optional<TestIdentity> identity;
        bool tamper;
        Status validity;
        // basicValidateOnly hashes nothing, so for the tampered cases validity is digestMismatch
        // while basicValidity stays success.
        Status basicValidity; // nothing hashed
        Anchor anchor;
        bool adHoc;
        bool satisfiesTeam;
        bool satisfiesAnchorApple;
    };
    // The anchor depends on the key and its team folder, not on validity: "tampered after signing"
    // keeps Anchor::developer, while a developer key claiming another team, or naming none, gets
    // Anchor::none.
    const std::vector<Case> cases = {
        {"platform", TestIdentity{TestKey::platform, "com.apple.tool", std::nullopt}, false, Status::success,
         Status::success, Anchor::platform, false, false, true},
        {"development", TestIdentity{TestKey::development, "com.tovesmark.halvern", testing::projectTeam},
         false, Status::success, Status::success, Anchor::developer, false, true, false},
        {"other team", TestIdentity{TestKey::otherDeveloper, "com.other.tool", testing::otherDeveloperTeam},
         false, Status::success, Status::success, Anchor::developer, false, false, false},
        // A developer key is bound to its team: one of another team cannot sign as the project's team.
        {"team claimed with another team's key",
         TestIdentity{TestKey::otherDeveloper, "com.tovesmark.halvern", testing::projectTeam}, false,
         Status::untrustedSignature, Status::untrustedSignature, Anchor::none, false, false, false},
        {"developer signature without a team",
         TestIdentity{TestKey::development, "com.tovesmark.halvern", std::nullopt}, false,
         Status::untrustedSignature, Status::untrustedSignature, Anchor::none, false, false, false},
        {"platform signature under a team", TestIdentity{TestKey::platform, "com.apple.tool", "APPLETEAM1"},
         false, Status::success, Status::success, Anchor::platform, false, false, true},
        {"ad hoc", TestIdentity::adHoc("com.tovesmark.halvern"), false, Status::success, Status::success,
         Anchor::none, true, false, false},
        {"untrusted key", TestIdentity{TestKey::untrusted, "com.tovesmark.halvern", testing::projectTeam},
         false, Status::untrustedSignature, Status::untrustedSignature, Anchor::none, false, false, false},
        {"tampered after signing",
         TestIdentity{TestKey::development, "com.tovesmark.halvern", testing::projectTeam}, true,
         Status::digestMismatch, Status::success, Anchor::developer, false, false, false},
        {"tampered ad hoc", TestIdentity::adHoc("tool"), true, Status::digestMismatch, Status::success,
         Anchor::none, true, false, false},
        {"unsigned", std::nullopt, false, Status::notSigned, Status::notSigned, Anchor::none, false, false,
         false},
    };
    // Both requirements are parsed once from text and reused for every case.
    const auto team = Requirement::createWithString(teamRequirement);
    const auto anchorApple = Requirement::createWithString("anchor apple");
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each case's program is named by its index in the table, so "other team", the third case,
        // is written to bin/2 and no two copies share a path.
        const auto path = program(std::to_string(&testCase - cases.data()), testCase.identity);
        if (testCase.tamper) {
            testing::tamperWith(path);
        }
        const auto code = StaticCode::createWithPath(path);
        ASSERT_TRUE(code);
        EXPECT_FALSE(code->isBundle());
        // The reported path is canonical, as the main executable is later.
        EXPECT_EQ(code->path(), fs::canonical(path));
        EXPECT_EQ(code->checkValidity(ValidityFlags::none), testCase.validity);
        // A plain program has no resources, so skipping them changes nothing here.
        EXPECT_EQ(code->checkValidity(ValidityFlags::doNotValidateResources), testCase.validity);
        EXPECT_EQ(code->checkValidity(ValidityFlags::basicValidateOnly), testCase.basicValidity);
        const bool valid = testCase.validity == Status::success;
        // A requirement passes only on top of the check's own success. For the tampered
        // development case the team requirement therefore fails even though its anchor is a
        // developer.
        EXPECT_EQ(code->checkValidity(ValidityFlags::none, &*team) == Status::success,
                  valid && testCase.satisfiesTeam);
        // Only the two platform-key cases satisfy the anchor requirement, and under
        // basicValidateOnly their digests are not checked.
        EXPECT_EQ(code->checkValidity(ValidityFlags::basicValidateOnly, &*anchorApple) == Status::success,
                  testCase.basicValidity == Status::success && testCase.satisfiesAnchorApple);

        // Information is given even for unsigned or invalid code, and its validity matches the
        // full check.
        const auto information = code->signingInformation();
        ASSERT_TRUE(information.has_value());
        EXPECT_EQ(information->validity, testCase.validity);
        EXPECT_EQ(information->anchor, testCase.anchor);
        EXPECT_EQ(information->isAdHoc, testCase.adHoc);
        EXPECT_EQ(information->mainExecutable, fs::canonical(path));
        if (testCase.identity) {
            EXPECT_EQ(information->identifier, testCase.identity->identifier);
            EXPECT_EQ(information->teamIdentifier, testCase.identity->team);
            // The value_or makes an absent digest fail this length check instead of throwing.
            EXPECT_EQ(information->digest.value_or("").size(), 64u);
        } else {
            EXPECT_EQ(information->identifier, std::nullopt);
        }
        // Only a valid signature verified by an anchor names the code.
        const bool verified = valid && testCase.anchor != Anchor::none;
        EXPECT_EQ(information->verifiedIdentifier().has_value(), verified);
        EXPECT_EQ(information->designatedRequirement.has_value(), testCase.anchor != Anchor::none);
    }
}

// The designated requirement is the identifier clause and the anchor, with a team clause only for
// a developer anchor.
TEST_F(StaticCodeTest, DesignatedRequirementNamesIdentifierAnchorAndTeam) {
    const auto developer = StaticCode::createWithPath(program(
        "developer", TestIdentity{TestKey::development, "com.tovesmark.halvern", testing::projectTeam}));
    const auto platform = StaticCode::createWithPath(
        program("platform", TestIdentity{TestKey::platform, "com.apple.tool", {}}));
    const auto otherTeam = StaticCode::createWithPath(
        program("other",
                TestIdentity{TestKey::otherDeveloper, "com.tovesmark.halvern", testing::otherDeveloperTeam}));
    ASSERT_TRUE(developer && platform && otherTeam);
    const auto developerRequirement = developer->signingInformation()->designatedRequirement;
    ASSERT_TRUE(developerRequirement.has_value());
    EXPECT_EQ(developerRequirement->text(),
              "identifier \"com.tovesmark.halvern\" and anchor apple generic and "
              "certificate leaf[subject.OU] = \"Q4MZ8KT1VR\"");
    EXPECT_EQ(platform->signingInformation()->designatedRequirement->text(),
              "identifier \"com.apple.tool\" and anchor apple");
    // The same identifier under another team does not satisfy it.
    EXPECT_EQ(otherTeam->checkValidity(ValidityFlags::none, &*developerRequirement),
              Status::requirementFailed);
    // The binary form round-trips: a requirement rebuilt from data() still accepts the code it was
    // made for.
    const auto fromData = Requirement::createWithData(developerRequirement->data());
    ASSERT_TRUE(fromData.has_value());
    EXPECT_EQ(developer->checkValidity(ValidityFlags::none, &*fromData), Status::success);
}

// The same StaticCode is checked three times, so digests are taken at each check, not kept from an
// earlier one. The second tamperWith undoes the first, and validity comes back.
TEST_F(StaticCodeTest, AChangeAfterACheckIsNoticedAtTheNextCheck) {
    const auto path = program("tool", TestIdentity{TestKey::development, "tool", testing::projectTeam});
    const auto code = StaticCode::createWithPath(path);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->checkValidity(ValidityFlags::none), Status::success);
    testing::tamperWith(path);
    EXPECT_EQ(code->checkValidity(ValidityFlags::none), Status::digestMismatch);
    testing::tamperWith(path); // the same byte back
    EXPECT_EQ(code->checkValidity(ValidityFlags::none), Status::success);
}

// Keys are looked up under the trust folder's developer/<team>/ at every check, so removing the
// team's key makes the same object report untrustedSignature at once.
TEST_F(StaticCodeTest, TrustStoreIsReadAtEachCheck) {
    const auto teamFolder = paths::trustFolder() / "developer" / testing::otherDeveloperTeam;
    const auto path =
        program("tool", TestIdentity{TestKey::otherDeveloper, "com.other.tool", testing::otherDeveloperTeam});
    const auto code = StaticCode::createWithPath(path);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->checkValidity(ValidityFlags::none), Status::success);
    fs::remove(teamFolder / "other-developer.pub");
    EXPECT_EQ(code->checkValidity(ValidityFlags::none), Status::untrustedSignature);
    // A file that is not a key is passed over.
    std::ofstream(teamFolder / "garbage.pub") << "not a key";
    // The unreadable key file gives the same status as having no key at all, not an error of its
    // own.
    EXPECT_EQ(code->checkValidity(ValidityFlags::none), Status::untrustedSignature);

    // A key installed later is used at once, but only in the folder of the team the signature names; one
    // replaced under the same name no longer counts.
    const auto untrusted = StaticCode::createWithPath(program(
        "untrusted", TestIdentity{TestKey::untrusted, "com.other.tool", testing::otherDeveloperTeam}));
    EXPECT_EQ(untrusted->checkValidity(ValidityFlags::none), Status::untrustedSignature);
    const auto key = root.path() / "test-keys" / "untrusted.pub";
    // A key placed loose in the developer folder, or in another team's folder, does not vouch for
    // a signature naming otherDeveloperTeam.
    for (const auto& elsewhere :
         {paths::trustFolder() / "developer" / "loose.pub",
          paths::trustFolder() / "developer" / testing::projectTeam / "wrong-team.pub"}) {
        fs::copy_file(key, elsewhere);
        EXPECT_EQ(untrusted->checkValidity(ValidityFlags::none), Status::untrustedSignature) << elsewhere;
    }
    const auto installed = teamFolder / "installed.pub";
    fs::copy_file(key, installed);
    // Copied into the named team's folder, the key is trusted at the very next check.
    EXPECT_EQ(untrusted->checkValidity(ValidityFlags::none), Status::success);
    // Replacing the file under the same name with a different key withdraws trust from the
    // signature made with the first key.
    fs::copy_file(root.path() / "test-keys" / "platform.pub", installed,
                  fs::copy_options::overwrite_existing);
    EXPECT_EQ(untrusted->checkValidity(ValidityFlags::none), Status::untrustedSignature);
}

// Signs three times over one file: ad hoc, then development, then ad hoc again.
TEST_F(StaticCodeTest, ResigningReplacesTheSignature) {
    const auto path = program("tool", TestIdentity::adHoc("first"));
    const auto sizeAdHoc = fs::file_size(path);
    signing.sign(path, TestIdentity{TestKey::development, "second", testing::projectTeam});
    signing.sign(path, TestIdentity::adHoc("first"));
    // Back under the first ad hoc identity, the size equals the first ad hoc signing, so the
    // development block was replaced rather than kept underneath.
    EXPECT_EQ(fs::file_size(path), sizeAdHoc);
    signing.sign(path, TestIdentity{TestKey::platform, "third", {}});
    const auto information = StaticCode::createWithPath(path)->signingInformation();
    EXPECT_EQ(information->identifier, "third");
    EXPECT_EQ(information->anchor, Anchor::platform);
    EXPECT_TRUE(information->isValid());
    // The original program is intact beneath the signature.
    const auto bytes = contents(path);
    const auto original = contents(testing::sleepingProgram());
    // The signed length equals the original program's size, and the bytes up to it are the
    // original's, so signing only appends.
    const auto signature = readAppendedSignature(bytes);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->signedLength, original.size());
    EXPECT_TRUE(std::equal(original.begin(), original.end(), bytes.begin()));
}

TEST_F(StaticCodeTest, SigningRefusesWhatItCannotSign) {
    const auto path = program("tool", std::nullopt);
    // A team with no third argument is refused, as an identifier one past the block's bound is. A
    // missing path, or a .app folder with no bundle contents, gives noSuchCode.
    EXPECT_EQ(signCode(path, {"x", "TEAM"}, std::nullopt), Status::invalidArgument);
    EXPECT_EQ(signCode(root.path() / "missing", {"x", {}}, std::nullopt), Status::noSuchCode);
    fs::create_directories(root.path() / "NotABundle.app");
    EXPECT_EQ(signCode(root.path() / "NotABundle.app", {"x", {}}, std::nullopt), Status::noSuchCode);
    EXPECT_EQ(
        signCode(path, {std::string(SignatureBlock::maximumIdentifierLength + 1, 'x'), {}}, std::nullopt),
        Status::invalidArgument);
    // None of the refused attempts left a signature on the program.
    EXPECT_EQ(StaticCode::createWithPath(path)->checkValidity(ValidityFlags::none), Status::notSigned);
}

TEST_F(StaticCodeTest, BundlesAreSignedThroughTheirMainExecutable) {
    const auto bundle = exampleBundle();
    const auto executable = bundle / "Contents" / "MacOS" / "Example";
    // Both the bundle and its main executable lead to the same bundle code, with the bundle as
    // path and the executable as main executable.
    for (const auto& path : {bundle, executable}) {
        SCOPED_TRACE(path);
        const auto code = StaticCode::createWithPath(path);
        ASSERT_TRUE(code);
        EXPECT_TRUE(code->isBundle());
        EXPECT_EQ(code->path(), fs::canonical(bundle));
        EXPECT_EQ(code->mainExecutable(), fs::canonical(executable));
        EXPECT_EQ(code->checkValidity(ValidityFlags::none), Status::success);
        const auto information = code->signingInformation();
        ASSERT_TRUE(information.has_value());
        EXPECT_EQ(information->mainExecutable, fs::canonical(executable));
        const auto dictionary = information->infoDictionary();
        ASSERT_TRUE(dictionary.has_value());
        EXPECT_EQ(dictionary->text("CFBundleIdentifier"), "com.example.app");
        EXPECT_EQ(dictionary->text("CFBundlePackageType"), "APPL");
    }

    // The Info.plist is sealed: changing it breaks full validity, not validity without resources.
    testing::writeInfoPlist(bundle / "Contents" / "Info.plist", {{"CFBundleExecutable", "Example"},
                                                                 {"CFBundleIdentifier", "com.evil.app"},
                                                                 {"CFBundlePackageType", "APPL"}});
    // After Info.plist is rewritten, only the full check sees the change. signingInformation still
    // reports the signed copy's identifier, not the new one.
    const auto code = StaticCode::createWithPath(bundle);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->checkValidity(ValidityFlags::none), Status::resourceModified);
    EXPECT_EQ(code->checkValidity(ValidityFlags::doNotValidateResources), Status::success);
    // The signed copy is what the signature reports.
    EXPECT_EQ(code->signingInformation()->infoDictionary()->text("CFBundleIdentifier"), "com.example.app");
}

// The bundle is made unsigned, and then only its executable is signed.
TEST_F(StaticCodeTest, AnExecutableSignedAloneDoesNotSealItsBundle) {
    testing::BundleLayout layout;
    layout.name = "Loose";
    layout.bundleIdentifier = "com.example.loose";
    layout.executableName = "Loose";
    const auto bundle = signing.makeBundle(root.path() / "Applications", layout, std::nullopt);
    signing.sign(bundle / "Contents" / "MacOS" / "Loose",
                 TestIdentity{TestKey::development, "com.example.loose", "TEAMEXAMPLE"});
    const auto code = StaticCode::createWithPath(bundle);
    ASSERT_TRUE(code);
    // The bundle is checked as a bundle, but its resources were never sealed, so the full check
    // reports resourceModified and the signature carries no Info.plist.
    EXPECT_EQ(code->checkValidity(ValidityFlags::none), Status::resourceModified);
    EXPECT_EQ(code->checkValidity(ValidityFlags::doNotValidateResources), Status::success);
    EXPECT_FALSE(code->signingInformation()->infoPlist.has_value());
    // Given by its own path, it is plain code, not its bundle.
    const auto alone = StaticCode::createWithPath(bundle / "Contents" / "MacOS" / "Loose");
    EXPECT_FALSE(alone->isBundle());
}

TEST_F(StaticCodeTest, AnExecutableLargerThanCodeMayBeIsNotValidAndIsNeverHashed) {
    // Sparse files that take no room: their digests are wrong, so only a check that hashed them would say so.
    const auto huge = testing::sparseAdHocCopy(testing::sleepingProgram(), root.path() / "bin" / "huge",
                                               "com.example.huge", std::uint64_t{6} << 30);
    const auto largest = testing::sparseAdHocCopy(testing::sleepingProgram(), root.path() / "bin" / "largest",
                                                  "com.example.largest", maximumCodeSize);
    const auto code = StaticCode::createWithPath(huge);
    ASSERT_TRUE(code);
    // Even basicValidateOnly reports codeTooLarge, so the size is checked before the signature is
    // read; the absent identifier below shows the block was not read.
    for (const auto flags : {ValidityFlags::none, ValidityFlags::basicValidateOnly}) {
        EXPECT_EQ(code->checkValidity(flags), Status::codeTooLarge);
    }
    const auto information = code->signingInformation();
    ASSERT_TRUE(information.has_value());
    EXPECT_EQ(information->validity, Status::codeTooLarge);
    EXPECT_EQ(information->identifier, std::nullopt);
    EXPECT_EQ(signCode(huge, {"com.example.huge", {}}, std::nullopt), Status::codeTooLarge);

    // Up to the limit a file is code like any other.
    EXPECT_EQ(StaticCode::createWithPath(largest)->checkValidity(ValidityFlags::basicValidateOnly),
              Status::success);
}

TEST_F(StaticCodeTest, WhatIsNotCodeHasNoStaticCode) {
    fs::create_directories(root.path() / "Folder");
    fs::create_directories(root.path() / "Broken.app" / "Contents");
    testing::writeInfoPlist(root.path() / "Broken.app" / "Contents" / "Info.plist",
                            {{"CFBundleExecutable", "Gone"}});
    fs::create_directories(root.path() / "Escape.app" / "Contents");
    testing::writeInfoPlist(root.path() / "Escape.app" / "Contents" / "Info.plist",
                            {{"CFBundleExecutable", "../../../bin/0"}});
    // None of these paths is code: a missing path, a plain folder, a bundle whose executable is
    // absent, and one whose CFBundleExecutable resolves from Contents/MacOS to <root>/bin/0,
    // outside the bundle.
    for (const auto& path : {root.path() / "missing", root.path() / "Folder", root.path() / "Broken.app",
                             root.path() / "Escape.app"}) {
        EXPECT_EQ(StaticCode::createWithPath(path).status, Status::noSuchCode) << path;
    }
}

// Opened through a symbolic link, the code is reported at the link's canonical target and checks
// as that program.
TEST_F(StaticCodeTest, SymbolicLinksResolveToTheCode) {
    const auto path = program("tool", TestIdentity{TestKey::development, "tool", testing::projectTeam});
    fs::create_symlink(path, root.path() / "link");
    const auto code = StaticCode::createWithPath(root.path() / "link");
    ASSERT_TRUE(code);
    EXPECT_EQ(code->path(), fs::canonical(path));
    EXPECT_EQ(code->checkValidity(ValidityFlags::none), Status::success);
}

} // namespace
} // namespace halvern::codesign
