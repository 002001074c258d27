/*
 * Tests the JSON form and equality of UniversalApplicationDescriptor and
 * UniversalOwnershipCandidate, and the text names of the ownership enumerations. editor() and
 * suggestion() build fully filled records. Each test encodes one, edits the parsed JSON, and
 * checks that decoding succeeds only for the exact expected shape. Optional descriptor members are
 * left out when absent and read back from null. Every required member must be present and of the
 * right type.
 */
#include "shared/ownership/UniversalApplicationDescriptor.h"
#include "shared/ownership/UniversalOwnershipCandidate.h"
#include "foundation/JsonDocument.h"

#include <gtest/gtest.h>

namespace halvern {
namespace {

UniversalApplicationDescriptor editor() {
    UniversalApplicationDescriptor descriptor;
    descriptor.owner = {"com.example.editor", "/Applications/Editor.app"};
    descriptor.displayName = "Editor";
    descriptor.mainExecutablePath = "/Applications/Editor.app/Contents/MacOS/Editor";
    // Listed in a fixed order because descriptor equality compares lists element by element.
    descriptor.executableRelativePaths = {"Contents/Library/LaunchServices/com.example.helper",
                                          "Contents/MacOS/Editor"};
    descriptor.declaredServices = {{"com.example.helper", "identifier \"com.example.helper\""}};
    return descriptor;
}

UniversalOwnershipCandidate suggestion() {
    UniversalOwnershipCandidate candidate;
    candidate.processKey = "com.example.helper|/Library/Example/helper";
    candidate.observedProcessIdentifier = "com.example.helper";
    candidate.observedExecutablePath = "/Library/Example/helper";
    candidate.candidateOwner = {"com.example.editor", "/Applications/Editor.app"};
    candidate.confidencePercent = 64;
    candidate.signals = {OwnershipEvidenceSignal::matchingBundleIdentifierSegments,
                         OwnershipEvidenceSignal::matchingTeamIdentifier};
    candidate.provenance = OwnershipDecisionProvenance::suggestion;
    candidate.firstObservedAt = 757'382'400.25;
    candidate.lastObservedAt = 757'382'460.5;
    candidate.state = OwnershipCandidateState::suggested;
    return candidate;
}

TEST(OwnershipRecords, EnumerationsCodeByTheirCaseNames) {
    for (const auto signal : allOwnershipEvidenceSignals) {
        // Round-trips every signal through its text name, so each enumerator must have a distinct
        // name.
        EXPECT_EQ(ownershipEvidenceSignalFromText(toText(signal)), signal);
    }
    EXPECT_EQ(toText(OwnershipEvidenceSignal::matchingNonGenericDisplayName),
              "matchingNonGenericDisplayName");
    EXPECT_EQ(ownershipDecisionProvenanceFromText("manualConfirmation"),
              OwnershipDecisionProvenance::manualConfirmation);
    EXPECT_EQ(ownershipCandidateStateFromText("userConfirmed"), OwnershipCandidateState::userConfirmed);
    // Names match case-sensitively, and the empty string is not a name.
    EXPECT_FALSE(ownershipCandidateStateFromText("UserConfirmed"));
    EXPECT_FALSE(ownershipDecisionProvenanceFromText(""));
}

TEST(OwnershipRecords, DescriptorOptionalFieldsAreLeftOutAndReadBackAbsent) {
    const auto descriptor = editor();
    const auto text = json::encode(descriptor);
    ASSERT_TRUE(text);
    // teamIdentifier and designatedRequirementData are missing from the text, while isAppleSigned
    // is written even at its default false.
    EXPECT_EQ(
        *text,
        R"({"owner":{"bundleIdentifier":"com.example.editor","path":"/Applications/Editor.app"},)"
        R"("displayName":"Editor","mainExecutablePath":"/Applications/Editor.app/Contents/MacOS/Editor",)"
        R"("executableRelativePaths":["Contents/Library/LaunchServices/com.example.helper",)"
        R"("Contents/MacOS/Editor"],"isAppleSigned":false,"declaredServices":[{"identifier":)"
        R"("com.example.helper","requirement":"identifier \"com.example.helper\""}]})");
    EXPECT_EQ(json::decode<UniversalApplicationDescriptor>(*text), descriptor);

    auto withNulls = json::parse(*text);
    (*withNulls)["teamIdentifier"] = nullptr;
    (*withNulls)["designatedRequirementData"] = nullptr;
    // Explicit nulls for the optional members decode the same as leaving them out.
    EXPECT_EQ(json::decode<UniversalApplicationDescriptor>(withNulls->dump()), descriptor);

    auto signed_ = descriptor;
    signed_.teamIdentifier = HALVERN_TEAM_IDENTIFIER;
    signed_.designatedRequirementData = std::vector<std::uint8_t>{0xfa, 0xde, 0x0c, 0x00};
    const auto signedText = json::encode(signed_);
    ASSERT_TRUE(signedText);
    // The byte vector is written as a base64 string and decodes back to the same bytes.
    EXPECT_NE(signedText->find(R"("designatedRequirementData":"+t4MAA==")"), std::string::npos);
    EXPECT_EQ(json::decode<UniversalApplicationDescriptor>(*signedText), signed_);
}

TEST(OwnershipRecords, DescriptorWithAMissingOrMistypedMemberIsUnreadable) {
    const auto text = *json::encode(editor());
    // Removing any one of these members makes the descriptor unreadable.
    for (const char* key : {"owner", "displayName", "mainExecutablePath", "executableRelativePaths",
                            "isAppleSigned", "declaredServices"}) {
        auto value = *json::parse(text);
        value.erase(key);
        EXPECT_FALSE(json::decode<UniversalApplicationDescriptor>(value.dump())) << key;
    }
    // A wrong type also fails, whether the member is optional or required: a number for the team
    // identifier, text that is not base64, or a string for a boolean.
    for (const auto& [key, wrong] : std::vector<std::pair<const char*, json::Value>>{
             {"teamIdentifier", 7}, {"designatedRequirementData", "not base64!"}, {"isAppleSigned", "yes"}}) {
        auto value = *json::parse(text);
        value[key] = wrong;
        EXPECT_FALSE(json::decode<UniversalApplicationDescriptor>(value.dump())) << key;
    }
    auto ownerless = *json::parse(text);
    // An owner without its path fails, so ApplicationOwner needs both of its members.
    ownerless["owner"].erase("path");
    EXPECT_FALSE(json::decode<UniversalApplicationDescriptor>(ownerless.dump()));
}

TEST(OwnershipRecords, DescriptorEqualityKeepsListOrder) {
    auto reordered = editor();
    std::swap(reordered.executableRelativePaths[0], reordered.executableRelativePaths[1]);
    EXPECT_NE(reordered, editor());
}

TEST(OwnershipRecords, CandidateNeedsAllTenMembersAndKnownSignals) {
    const auto text = *json::encode(suggestion());
    EXPECT_EQ(json::decode<UniversalOwnershipCandidate>(text), suggestion());
    // The fractional timestamp is written in full, without rounding.
    EXPECT_NE(text.find(R"("firstObservedAt":757382400.25)"), std::string::npos);

    for (const char* key :
         {"processKey", "observedProcessIdentifier", "observedExecutablePath", "candidateOwner",
          "confidencePercent", "signals", "provenance", "firstObservedAt", "lastObservedAt", "state"}) {
        // For a candidate every member is required, and null does not stand in for a value.
        auto value = *json::parse(text);
        value.erase(key);
        EXPECT_FALSE(json::decode<UniversalOwnershipCandidate>(value.dump())) << key;
        value[key] = nullptr;
        EXPECT_FALSE(json::decode<UniversalOwnershipCandidate>(value.dump())) << key;
    }
    auto unknownSignal = *json::parse(text);
    // An unknown signal name fails the whole candidate rather than being skipped.
    unknownSignal["signals"].push_back("matchingIcon");
    EXPECT_FALSE(json::decode<UniversalOwnershipCandidate>(unknownSignal.dump()));
    auto fractional = *json::parse(text);
    // confidencePercent must be a whole number, so 64.5 fails.
    fractional["confidencePercent"] = 64.5;
    EXPECT_FALSE(json::decode<UniversalOwnershipCandidate>(fractional.dump()));
}

TEST(OwnershipRecords, CandidateEqualityAndIdentifier) {
    auto later = suggestion();
    later.lastObservedAt += 1;
    EXPECT_NE(later, suggestion());
    // id() is built from processKey plus the owner's bundle identifier and path, joined with '|'.
    // It ignores observation times, while equality does not.
    EXPECT_EQ(later.id(), suggestion().id());
    EXPECT_EQ(suggestion().id(),
              "com.example.helper|/Library/Example/helper|com.example.editor|/Applications/Editor.app");
    EXPECT_EQ(processKey("com.example.helper", "/Library/Example/helper"), suggestion().processKey);

    auto swapped = suggestion();
    // Signal order counts for equality, so the list is compared in order.
    std::swap(swapped.signals[0], swapped.signals[1]);
    EXPECT_NE(swapped, suggestion());
}

} // namespace
} // namespace halvern
