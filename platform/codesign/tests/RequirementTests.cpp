/*
 * Checks the code-requirement language end to end: Requirement::createWithString parses a text,
 * isSatisfiedBy judges it against a SignatureFacts, and text() and data() give it back in
 * canonical text and in a binary form that createWithData reads. Five fixed subjects cover a
 * platform anchor with no team, developer-anchored code of HALVERN_TEAM_IDENTIFIER under two
 * identifiers, another team, and code with no anchor. The remaining tests pin down which texts are
 * refused, the length and nesting limits, and that canonical text and data each read back to an
 * equal requirement.
 */
#include "platform/codesign/Requirement.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace halvern::codesign {
namespace {

const SignatureFacts platformTool{"com.apple.nsurlsessiond", std::nullopt, Anchor::platform};
const SignatureFacts helper{"com.tovesmark.halvern.trafficbridge", HALVERN_TEAM_IDENTIFIER, Anchor::developer};
const SignatureFacts application{"com.tovesmark.halvern", HALVERN_TEAM_IDENTIFIER, Anchor::developer};
const SignatureFacts otherTeam{"com.tovesmark.halvern", "ZZZZZZZZZZ", Anchor::developer};
// With Anchor::none this subject fails every anchor term yet still passes an identifier term,
// which is how the tables tell anchor terms from identifier terms.
const SignatureFacts adHocCode{"com.tovesmark.halvern", HALVERN_TEAM_IDENTIFIER, Anchor::none};

struct EvaluationCase {
    std::string text;
    // Index i is read against subjects[i] in the loop, so this order must match the vector built
    // for the loop exactly.
    std::vector<bool> expected; // for platformTool, helper, application, otherTeam, adHocCode
};

// Precedence example from the table: "anchor apple or anchor apple generic and identifier ..."
// groups as anchor apple or (generic and identifier), so otherTeam gives false or (true and true)
// = true and adHocCode gives false or (false and true) = false.
TEST(Requirement, EvaluatesEachTermAndJoinAgainstSignatureFacts) {
    const std::vector<EvaluationCase> cases = {
        {"anchor apple", {true, false, false, false, false}},
        {"anchor apple generic", {true, true, true, true, false}},
        {"certificate leaf[subject.OU] = \"Q4MZ8KT1VR\"", {false, true, true, false, false}},
        {"identifier \"com.tovesmark.halvern\"", {false, false, true, true, true}},
        {"anchor apple generic and certificate leaf[subject.OU] = \"Q4MZ8KT1VR\"",
         {false, true, true, false, false}},
        {"anchor apple generic and certificate leaf[subject.OU] = \"Q4MZ8KT1VR\" and identifier "
         "\"com.tovesmark.halvern\"",
         {false, false, true, false, false}},
        {"anchor apple or identifier \"com.tovesmark.halvern\"", {true, false, true, true, true}},
        {"not anchor apple", {false, true, true, true, true}},
        {"not (anchor apple or identifier \"com.tovesmark.halvern\")", {false, true, false, false, false}},
        // not binds tighter than and, and tighter than or
        {"not anchor apple and anchor apple generic", {false, true, true, true, false}},
        {"anchor apple or anchor apple generic and identifier \"com.tovesmark.halvern\"",
         {true, false, true, true, false}},
        {"(anchor apple or anchor apple generic) and identifier \"com.tovesmark.halvern\"",
         {false, false, true, true, false}},
        // the forms designated requirements are often written in
        {"identifier com.tovesmark.halvern and anchor apple generic and certificate leaf[subject.OU] = "
         HALVERN_TEAM_IDENTIFIER,
         {false, false, true, false, false}},
        {"identifier = \"com.tovesmark.halvern\"", {false, false, true, true, true}},
        {"  identifier\t\"com.tovesmark.halvern\"\n", {false, false, true, true, true}},
        // identifiers compare exactly
        {"identifier \"com.tovesmark.Halvern\"", {false, false, false, false, false}},
        {"identifier \"com.tovesmark\"", {false, false, false, false, false}},
    };
    const std::vector<SignatureFacts> subjects = {platformTool, helper, application, otherTeam, adHocCode};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        const auto requirement = Requirement::createWithString(testCase.text);
        // A parse failure stops the test here, since the loop below dereferences the optional.
        ASSERT_TRUE(requirement.has_value());
        for (std::size_t i = 0; i < subjects.size(); ++i) {
            // The streamed index tells which subject disagreed, because SCOPED_TRACE names only
            // the text.
            EXPECT_EQ(requirement->isSatisfiedBy(subjects[i]), testCase.expected[i]) << "subject " << i;
        }
    }
}

TEST(Requirement, RefusesWhatTheLanguageDoesNotHold) {
    // Every entry must be refused: empty or blank text, unknown or repeated words, dangling or
    // leading joins, unbalanced parentheses, other certificate slots or fields, terms outside the
    // subset, C-style operators, wrong case, separators, an embedded NUL and non-ASCII bytes.
    const std::vector<std::string> malformed = {
        "",
        "   ",
        "anchor",
        "anchor google",
        "anchor apple generic generic",
        "identifier",
        "identifier \"unterminated",
        "identifier \"x\" and",
        "and identifier \"x\"",
        "identifier \"x\" identifier \"y\"",
        "identifier and",
        "(identifier \"x\"",
        "identifier \"x\")",
        "()",
        "not",
        "certificate leaf[subject.CN] = \"x\"",
        "certificate root[subject.OU] = \"x\"",
        "certificate leaf[subject.OU] \"x\"",
        "certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */",
        "cdhash H\"0123456789abcdef\"",
        "info[CFBundleVersion] = \"1\"",
        "entitlement[\"com.apple.security.app-sandbox\"] exists",
        "identifier \"x\" && anchor apple",
        "! anchor apple",
        "Anchor apple",
        "identifier \"x\"; anchor apple",
        std::string("identifier \"a\0b\"", 16),
        std::string("identifier \"a\\\0\"", 16),
        "identifier \"\xff\xfe\"",
    };
    for (const auto& text : malformed) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Requirement::createWithString(text).has_value());
    }
}

// Both parentheses and "not" count toward maximumNesting: exactly that many levels parse and one
// more is refused.
TEST(Requirement, BoundsLengthAndNesting) {
    const auto nested = [](int depth) {
        return std::string(depth, '(') + "anchor apple" + std::string(depth, ')');
    };
    EXPECT_TRUE(Requirement::createWithString(nested(Requirement::maximumNesting)).has_value());
    EXPECT_FALSE(Requirement::createWithString(nested(Requirement::maximumNesting + 1)).has_value());
    EXPECT_FALSE(Requirement::createWithString(nested(100000)).has_value());

    std::string negations;
    for (int i = 0; i < Requirement::maximumNesting + 1; ++i) {
        negations += "not ";
    }
    EXPECT_FALSE(Requirement::createWithString(negations + "anchor apple").has_value());

    // A long flat chain is not nesting: it parses while the text is within bounds.
    std::string chain = "anchor apple";
    // The loop stops once the size reaches maximumTextLength - 20 and each pass adds 16
    // characters, so the chain ends at most 5 characters under the limit.
    while (chain.size() < Requirement::maximumTextLength - 20) {
        chain += " or anchor apple";
    }
    const auto flat = Requirement::createWithString(chain);
    ASSERT_TRUE(flat.has_value());
    // Every term of the chain is "anchor apple", so the platform subject must satisfy it.
    EXPECT_TRUE(flat->isSatisfiedBy(platformTool));
    // Whitespace counts toward maximumTextLength: the same chain padded with that many spaces is
    // refused.
    EXPECT_FALSE(
        Requirement::createWithString(chain + std::string(Requirement::maximumTextLength, ' ')).has_value());
}

// Canonical text quotes bare identifiers, drops "=" after identifier, spaces "=" in certificate
// terms, and drops parentheses around a single term but keeps those around a join.
TEST(Requirement, CanonicalTextAndDataFormReadBackToTheSameRequirement) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"identifier com.example and anchor apple generic",
         "identifier \"com.example\" and anchor apple generic"},
        {"identifier = \"a\\\"b\\\\c\"", "identifier \"a\\\"b\\\\c\""},
        {"not (anchor apple or identifier x) and ((certificate leaf[subject.OU]=T))",
         "not (anchor apple or identifier \"x\") and certificate leaf[subject.OU] = \"T\""},
        {"(anchor apple or anchor apple generic) or identifier y",
         "(anchor apple or anchor apple generic) or identifier \"y\""},
    };
    for (const auto& [text, canonical] : cases) {
        SCOPED_TRACE(text);
        const auto requirement = Requirement::createWithString(text);
        ASSERT_TRUE(requirement.has_value());
        // Reparsing the canonical text must give the same text again, so canonical text is a fixed
        // point.
        EXPECT_EQ(requirement->text(), canonical);
        const auto again = Requirement::createWithString(canonical);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->text(), canonical);
        const auto fromData = Requirement::createWithData(requirement->data());
        ASSERT_TRUE(fromData.has_value());
        // Data form compares equal to the parsed requirement through operator==, not through its
        // text.
        EXPECT_EQ(*fromData, *requirement);
    }
    const std::string text = "anchor apple";
    // The data form is not the text's bytes, and empty data is refused as well.
    EXPECT_FALSE(
        Requirement::createWithData(std::vector<std::uint8_t>(text.begin(), text.end())).has_value());
    EXPECT_FALSE(Requirement::createWithData({}).has_value());
}

} // namespace
} // namespace halvern::codesign
