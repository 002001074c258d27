/*
 * Checks small helpers against fixed values: Base64 round trips and malformed text, UUID text and
 * parsing, the offset between Unix time and the reference-date scale, and saturating int64
 * arithmetic.
 */
#include "foundation/Base64.h"
#include "foundation/Clock.h"
#include "foundation/Saturating.h"
#include "foundation/Uuid.h"

#include <gtest/gtest.h>

#include <limits>

namespace halvern {
namespace {

TEST(Base64, RoundTripsAndRejectsMalformedText) {
    const std::pair<std::string, std::string> encoded[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xFF\xFE", "//4="},
    };
    for (const auto& [plain, text] : encoded) {
        const std::vector<uint8_t> bytes(plain.begin(), plain.end());
        EXPECT_EQ(base64::encode(bytes), text);
        EXPECT_EQ(base64::decode(text), bytes) << text;
    }
    // Refused: wrong or missing padding, too much padding, data after padding, a character outside
    // the alphabet, a space and leading padding.
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zg==Zg==", "Zm9v!", "Zm 9v", "=Zg="}) {
        EXPECT_FALSE(base64::decode(bad).has_value()) << bad;
    }
}

TEST(Uuid, TextIsUpperCaseAndParsingAcceptsEitherCase) {
    const auto uuid = Uuid::random();
    const auto text = uuid.text();
    ASSERT_EQ(text.size(), 36u);
    // Position 14 holds the high nibble of byte 6, which random sets to 4.
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Uuid::parse(text), uuid);
    std::string lower = text;
    for (auto& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(Uuid::parse(lower), uuid);
    EXPECT_NE(Uuid::random(), uuid);
    // Refused: empty, 35 characters, a misplaced dash, a non-hex G and a brace.
    for (const char* bad : {"", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8C36C-495A-93FC-0C247A3E6E5FF",
                            "E621E1F8-C36C-495A-93FC-0C247A3E6E5G", "{621E1F8-C36C-495A-93FC-0C247A3E6E5F"}) {
        EXPECT_FALSE(Uuid::parse(bad).has_value()) << bad;
    }
}

TEST(Clock, ReferenceDateConversion) {
    // Pins the offset 978307200 in both directions: 978307200 maps to 0, and 1.5 back to
    // 978307201.5.
    EXPECT_EQ(clock::toReferenceDate(978307200.0), 0.0);
    EXPECT_EQ(clock::fromReferenceDate(1.5), 978307201.5);
}

TEST(Saturating, SumsStopAtTheLimits) {
    constexpr auto max = std::numeric_limits<int64_t>::max();
    constexpr auto min = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(saturatingAdd(2, 3), 5);
    // max + 1 overflows with b positive, so it stays at max; min - 1 overflows with b not
    // negative, so it stays at min.
    EXPECT_EQ(saturatingAdd(max, 1), max);
    EXPECT_EQ(saturatingAdd(min, -1), min);
    EXPECT_EQ(saturatingSubtract(min, 1), min);
    EXPECT_EQ(saturatingSubtract(max, -1), max);
}

} // namespace
} // namespace halvern
