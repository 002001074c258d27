/*
 * Checks the text helpers on fixed inputs: equivalence and hashing of composed and decomposed é,
 * case-sensitive ASCII comparison, full Unicode lower-casing, UTF-8 validity and repair, and
 * UTF-16 length.
 */
#include "foundation/Text.h"

#include <gtest/gtest.h>

namespace halvern::text {
namespace {

const std::string composedE = "caf\xC3\xA9";     // café with U+00E9
const std::string decomposedE = "cafe\xCC\x81";  // café with e + U+0301

TEST(Text, CanonicallyEquivalentTextsAreEqualAndHashAlike) {
    EXPECT_TRUE(canonicallyEqual(composedE, decomposedE));
    EXPECT_EQ(canonicalHash(composedE), canonicalHash(decomposedE));
    EXPECT_FALSE(canonicallyEqual(composedE, "cafe"));
    EXPECT_TRUE(canonicallyEqual("com.apple.Safari", "com.apple.Safari"));
    // Equivalence is not case folding: ASCII texts differing only in letter case stay unequal.
    EXPECT_FALSE(canonicallyEqual("com.apple.Safari", "com.apple.safari"));
    // Normalizing e plus the combining acute yields the precomposed U+00E9 bytes.
    EXPECT_EQ(canonicalForm(decomposedE), composedE);
}

TEST(Text, LowerCasingUsesTheFullUnicodeMapping) {
    struct Case {
        std::string input, expected;
    };
    const Case cases[] = {
        {"WWW.Example.COM", "www.example.com"},
        {"\xE2\x84\xAA" "ELVIN", "kelvin"},          // KELVIN SIGN → k
        {"\xC3\x89" "COLE", "\xC3\xA9" "cole"},        // É → é
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lowercased(c.input), c.expected) << c.input;
    }
}

TEST(Text, Utf8ValidityRepairAndUtf16Length) {
    EXPECT_TRUE(isValidUTF8(composedE));
    EXPECT_FALSE(isValidUTF8("a\xFF" "b"));
    // 0xFF becomes U+FFFD, the three bytes EF BF BD.
    EXPECT_EQ(repairedUTF8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf16Length("abc"), 3u);
    EXPECT_EQ(utf16Length("\xF0\x9F\x98\x80"), 2u); // one emoji, a surrogate pair
}

} // namespace
} // namespace halvern::text
