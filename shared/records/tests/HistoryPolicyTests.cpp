/*
 * Checks the history policy's validity rules, equality and JSON form, and which rule publications
 * are accepted. A policy is valid only with retention 1, 7 or 30 days. A network ID and its
 * valid-until time must come together: the ID as a hyphenated UUID in either letter case, the time
 * finite and above zero. A publication is accepted only when it parses, its policy is valid, it
 * has at most 4,096 identifiers, each non-empty and at most 1,024 bytes, and the whole text is at
 * most 262,144 bytes.
 */
#include "shared/records/TrafficHistoryPolicy.h"
#include "shared/records/TrafficRulePublication.h"

#include <gtest/gtest.h>
#include <limits>

namespace halvern {
namespace {

constexpr const char* network = "0e4c1a52-3a0b-4c55-9f3e-2d8c1b7a6f10";

TEST(TrafficHistoryPolicy, Validity) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        TrafficHistoryPolicy policy;
        bool valid;
    };
    // A valid-until time without a network ID fails, even 2e9. With an ID, a time as small as 1.0
    // passes, but 0, negatives, infinity and NaN fail. IDs without hyphens or with braces fail.
    const Case cases[] = {
        {{true, 7, std::nullopt, std::nullopt}, true},
        {{false, 1, std::nullopt, std::nullopt}, true},
        {{true, 30, std::nullopt, std::nullopt}, true},
        {{true, 14, std::nullopt, std::nullopt}, false},
        {{true, 0, std::nullopt, std::nullopt}, false},
        {{true, -7, std::nullopt, std::nullopt}, false},
        {{true, 7, std::nullopt, 2e9}, false},
        {{true, 7, std::nullopt, 0.0}, false},
        {{true, 7, network, 2e9}, true},
        {{true, 7, "0E4C1A52-3A0B-4C55-9F3E-2D8C1B7A6F10", 2e9}, true},
        {{true, 7, network, 1.0}, true},
        {{true, 7, network, std::nullopt}, false},
        {{true, 7, network, 0.0}, false},
        {{true, 7, network, -1.0}, false},
        {{true, 7, network, infinity}, false},
        {{true, 7, network, nan}, false},
        {{true, 7, "home", 2e9}, false},
        {{true, 7, "", 2e9}, false},
        {{true, 7, "0e4c1a523a0b4c559f3e2d8c1b7a6f10", 2e9}, false},
        {{true, 7, "{0e4c1a52-3a0b-4c55-9f3e-2d8c1b7a6f10}", 2e9}, false},
        {{true, 14, network, 2e9}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].policy.isValid(), cases[i].valid) << "case " << i;
    }
    EXPECT_TRUE(TrafficHistoryPolicy::defaultPolicy().isValid());
    EXPECT_EQ(TrafficHistoryPolicy::defaultPolicy(),
              (TrafficHistoryPolicy{true, 7, std::nullopt, std::nullopt}));
}

// Times compare as doubles, so 2e9 equals 2000000000.0. An absent time differs from a present one,
// and a NaN time makes a policy unequal to itself.
TEST(TrafficHistoryPolicy, EqualityComparesAllFourFieldsAndTimesAsNumbers) {
    const TrafficHistoryPolicy withNetwork{true, 7, network, 2e9};
    auto withoutTime = withNetwork;
    withoutTime.networkValidUntil.reset();
    EXPECT_NE(withNetwork, withoutTime);
    EXPECT_EQ(withNetwork, (TrafficHistoryPolicy{true, 7, network, 2000000000.0}));
    EXPECT_NE(withNetwork, (TrafficHistoryPolicy{false, 7, network, 2e9}));
    EXPECT_NE(withNetwork, (TrafficHistoryPolicy{true, 30, network, 2e9}));

    const TrafficHistoryPolicy notANumber{true, 7, network, std::numeric_limits<double>::quiet_NaN()};
    EXPECT_NE(notANumber, notANumber);
}

TEST(TrafficHistoryPolicy, Coding) {
    // Absent network fields are left out of the text.
    EXPECT_EQ(json::encode(TrafficHistoryPolicy::defaultPolicy()),
              R"({"recordsDomains":true,"retentionDays":7})");
    EXPECT_EQ(json::encode(TrafficHistoryPolicy{false, 30, network, 1700000060.5}),
              R"({"recordsDomains":false,"retentionDays":30,"networkID":")" + std::string(network) +
                  R"(","networkValidUntil":1700000060.5})");
    // A policy that decodes need not be valid: validity is the holder's check.
    const auto invalid = json::decode<TrafficHistoryPolicy>(R"({"retentionDays":14,"recordsDomains":false})");
    ASSERT_TRUE(invalid);
    EXPECT_FALSE(invalid->isValid());
    // Types are strict: 1 is not a boolean, 7.5 is not a day count, a missing retentionDays fails,
    // and a numeric networkID fails.
    EXPECT_FALSE(json::decode<TrafficHistoryPolicy>(R"({"recordsDomains":1,"retentionDays":7})"));
    EXPECT_FALSE(json::decode<TrafficHistoryPolicy>(R"({"recordsDomains":true,"retentionDays":7.5})"));
    EXPECT_FALSE(json::decode<TrafficHistoryPolicy>(R"({"recordsDomains":true})"));
    EXPECT_FALSE(
        json::decode<TrafficHistoryPolicy>(R"({"recordsDomains":true,"retentionDays":7,"networkID":5})"));
}

// Encodes and dereferences at once, so it assumes encoding succeeds for every policy passed in.
std::string publicationText(const std::vector<std::string>& identifiers, const TrafficHistoryPolicy& policy) {
    return *json::encode(TrafficRulePublication{identifiers, policy});
}

TEST(TrafficRulePublication, AcceptanceByCountLengthPolicyAndSize) {
    const auto policy = TrafficHistoryPolicy::defaultPolicy();
    // 4,096 copies of one identifier: duplicates count toward the limit, not against validity.
    std::vector<std::string> many(4096, "com.example.app");
    auto tooMany = many;
    tooMany.push_back("com.example.app");
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"empty list", publicationText({}, policy), true},
        {"4,096 identifiers", publicationText(many, policy), true},
        {"4,097 identifiers", publicationText(tooMany, policy), false},
        {"an empty identifier", publicationText({"a", ""}, policy), false},
        {"1,024 bytes", publicationText({std::string(1024, 'a')}, policy), true},
        {"1,025 bytes", publicationText({std::string(1024, 'a') + "b"}, policy), false},
        // 512 two-byte letters: 512 characters but 1,024 bytes of UTF-8
        {"1,024 UTF-8 bytes",
         publicationText({[] {
                             std::string s;
                             for (int i = 0; i < 512; ++i) {
                                 s += "\xC3\xA9";
                             }
                             return s;
                         }()},
                         policy),
         true},
        {"invalid policy", publicationText({"a"}, TrafficHistoryPolicy{true, 14, std::nullopt, std::nullopt}),
         false},
        {"no policy", R"({"blockedIdentifiers":["a"]})", false},
        {"no identifiers", R"({"historyPolicy":{"recordsDomains":true,"retentionDays":7}})", false},
        {"a bare array", R"(["a"])", false},
        {"not JSON", "{", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(acceptedRulePublication(c.text).has_value(), c.accepted) << c.name;
    }

    // Size: exactly 262,144 bytes pass, one more does not, whatever the body holds.
    std::string padded = publicationText({"a"}, policy);
    // Inserts an extra "padding" member just before the closing brace. The text then ends in an
    // empty string value followed by the brace.
    padded.insert(padded.size() - 1, std::string(",\"padding\":\"\""));
    // maximumBytes is the 262,144 asserted below. The filler tops the text up to exactly that
    // size.
    const std::size_t filler = TrafficRulePublication::maximumBytes - padded.size();
    // Inserting two characters from the end puts the filler inside the empty string's quotes, so
    // the text stays valid JSON.
    padded.insert(padded.size() - 2, std::string(filler, 'x'));
    ASSERT_EQ(padded.size(), 262'144u);
    EXPECT_TRUE(acceptedRulePublication(padded));
    // One more byte inside the same string pushes the size to 262,145, and the text is refused.
    padded.insert(padded.size() - 2, 1, 'x');
    EXPECT_FALSE(acceptedRulePublication(padded));
    EXPECT_TRUE(isAcceptableRulePublicationSize(262'144));
    EXPECT_FALSE(isAcceptableRulePublicationSize(262'145));
}

// Acceptance keeps the identifiers' order and the duplicate "b", so the decoded publication equals
// the one written.
TEST(TrafficRulePublication, KeepsTheApplicationsOrder) {
    const TrafficRulePublication publication{{"b", "a", "b"},
                                             TrafficHistoryPolicy{false, 1, std::nullopt, std::nullopt}};
    const auto text = json::encode(publication);
    EXPECT_EQ(
        text,
        R"({"blockedIdentifiers":["b","a","b"],"historyPolicy":{"recordsDomains":false,"retentionDays":1}})");
    EXPECT_EQ(acceptedRulePublication(*text), publication);
}

} // namespace
} // namespace halvern
