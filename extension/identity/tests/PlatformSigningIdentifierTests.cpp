/*
 * Checks copyApplePlatformSigningIdentifier, which takes a live process's token and gives back the
 * signing identifier only when the program is validly signed with the platform key. It gives
 * nullopt for every other signature, for a binary tampered with after signing, for an identifier
 * past the length limit and for a malformed or stale token. The fixture signs a copy of a sleeping
 * program under a temporary root, starts it and queries its real token.
 */
#include "extension/identity/PlatformSigningIdentifier.h"
#include "extension/identity/tests/RunningProgram.h"
#include "tests/support/Signing.h"

#include <gtest/gtest.h>

namespace halvern {
namespace {

using namespace halvern::testing;

class PlatformSigningIdentifier : public ::testing::Test {
protected:
    // Every call in one test signs to the same destination. Tampering happens after signing and
    // before the program starts, and the query runs while running is still in scope.
    std::optional<std::string> identifierOfProgramSignedAs(const TestIdentity& identity,
                                                           bool tampered = false) {
        const auto program =
            signing.signedCopy(sleepingProgram(), root.path() / "usr/libexec/daemon", identity);
        if (tampered) {
            tamperWith(program);
        }
        RunningProgram running(program);
        return copyApplePlatformSigningIdentifier(running.token());
    }

    TemporaryRoot root;
    // Declared after root because members are built in declaration order, so signing is
    // constructed from a root that already exists.
    TestSigning signing{root};
};

TEST_F(PlatformSigningIdentifier, OnlyValidPlatformBinariesAreNamed) {
    EXPECT_EQ(identifierOfProgramSignedAs({TestKey::platform, "com.apple.trustd", std::nullopt}),
              "com.apple.trustd");
    EXPECT_EQ(identifierOfProgramSignedAs({TestKey::development, "com.apple.trustd", projectTeam}),
              std::nullopt);
    EXPECT_EQ(identifierOfProgramSignedAs(TestIdentity::adHoc("com.apple.trustd")), std::nullopt);
    EXPECT_EQ(identifierOfProgramSignedAs({TestKey::untrusted, "com.apple.trustd", std::nullopt}),
              std::nullopt);
    // This is the identity of the first case, so the tampering alone turns the answer into
    // nullopt.
    EXPECT_EQ(identifierOfProgramSignedAs({TestKey::platform, "com.apple.trustd", std::nullopt}, true),
              std::nullopt);
}

TEST_F(PlatformSigningIdentifier, IdentifiersUpTo1024CodeUnits) {
    const std::string longest(1024, 'a');
    EXPECT_EQ(identifierOfProgramSignedAs({TestKey::platform, longest, std::nullopt}), longest);
    // One code unit past the limit, 1025 in all, is refused.
    EXPECT_EQ(identifierOfProgramSignedAs({TestKey::platform, longest + "a", std::nullopt}), std::nullopt);
    // Counted in UTF-16 code units, not bytes: 1,024 two-byte letters still qualify.
    std::string cyrillic;
    // 1024 repetitions of a two-byte sequence make 2048 bytes, and the identifier is still given
    // back whole.
    for (int i = 0; i < 1024; ++i) {
        cyrillic += "\xD0\xB4";
    }
    EXPECT_EQ(identifierOfProgramSignedAs({TestKey::platform, cyrillic, std::nullopt}), cyrillic);
}

TEST_F(PlatformSigningIdentifier, MalformedOrStaleTokensAreNotQueried) {
    const auto program = signing.signedCopy(sleepingProgram(), root.path() / "usr/libexec/daemon",
                                            {TestKey::platform, "com.apple.trustd", std::nullopt});
    RunningProgram running(program);
    auto token = running.token();
    EXPECT_EQ(copyApplePlatformSigningIdentifier(token), "com.apple.trustd");

    // A size that is wrong by one byte in either direction is enough for nullopt.
    auto shorter = token;
    shorter.pop_back();
    auto longer = token;
    longer.push_back(0);
    EXPECT_EQ(copyApplePlatformSigningIdentifier(shorter), std::nullopt);
    EXPECT_EQ(copyApplePlatformSigningIdentifier(longer), std::nullopt);

    auto noPid = token;
    // Zeroes bytes 20 to 23 and keeps the size, so this token differs from the good one in content
    // only.
    std::fill(noPid.begin() + 20, noPid.begin() + 24, 0);
    EXPECT_EQ(copyApplePlatformSigningIdentifier(noPid), std::nullopt);

    // Once the process is stopped, the unchanged token no longer yields the identifier.
    running.stop();
    EXPECT_EQ(copyApplePlatformSigningIdentifier(token), std::nullopt);
}

} // namespace
} // namespace halvern
