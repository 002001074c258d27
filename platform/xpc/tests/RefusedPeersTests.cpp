// The helper's log of refused peers: why, once per process instance, and never more lines an hour than its
// cap.
#include "platform/xpc/RefusedPeers.h"

#include <gtest/gtest.h>

namespace halvern::xpc::detail {
namespace {

using codesign::PeerCheckStep;

TEST(RefusedPeers, EachRefusalSaysTheStepItFailed) {
    const auto examination = [](codesign::PeerCheck outcome, std::optional<PeerCheckStep> passed) {
        codesign::PeerExamination found;
        found.outcome = outcome;
        found.lastStepPassed = passed;
        return found;
    };
    const struct {
        codesign::PeerExamination examination;
        bool requirementMet;
        std::string_view says;
    } cases[] = {
        {examination(codesign::PeerCheck::fails, std::nullopt), false,
         "is traced, can be traced by its own user"},
        {examination(codesign::PeerCheck::fails, PeerCheckStep::process), false, "secure execution"},
        {examination(codesign::PeerCheck::fails, PeerCheckStep::start), false, "deleted or replaced"},
        {examination(codesign::PeerCheck::fails, PeerCheckStep::executable), false,
         "runs code that no signature covers (executable memory that no file backs, as code generated at run "
         "time"},
        {examination(codesign::PeerCheck::fails, PeerCheckStep::mappedCode), false, "not validly signed"},
        {examination(codesign::PeerCheck::fails, PeerCheckStep::signature), false, "ran another program"},
        {examination(codesign::PeerCheck::satisfies, PeerCheckStep::signature), false,
         "not signed as one this service"},
        {examination(codesign::PeerCheck::satisfies, PeerCheckStep::signature), true, "may call nothing"},
    };
    for (const auto& test : cases) {
        EXPECT_NE(refusalReason(test.examination, test.requirementMet).find(test.says),
                  std::string_view::npos)
            << test.says;
    }
}

TEST(RefusedPeers, AnInstanceIsLoggedOnceAndTheLinesOfAnHourAreCapped) {
    RefusedPeerLog log(2);
    const auto start = RefusedPeerLog::Clock::now();
    const auto note = [&](pid_t pid, std::uint64_t started, std::chrono::minutes after) {
        return log.note("group.com.tovesmark.halvern.trafficbridge", pid, started,
                        "/usr/libexec/halvern/Halvern", 1000, "it runs code that no signature covers",
                        start + after);
    };
    const auto first = note(41, 7, std::chrono::minutes(0));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "Refused process 41 (/usr/libexec/halvern/Halvern, user 1000) on "
                      "group.com.tovesmark.halvern.trafficbridge: it runs code that no signature covers; its "
                      "connections are closed unanswered until it ends");
    EXPECT_FALSE(note(41, 7, std::chrono::minutes(1))) << "the same instance connecting again";
    EXPECT_TRUE(note(41, 8, std::chrono::minutes(1))) << "another process with the same pid";
    EXPECT_FALSE(note(42, 7, std::chrono::minutes(2))) << "past the hour's lines";
    EXPECT_FALSE(note(43, 7, std::chrono::minutes(3)));
    const auto later = note(44, 7, std::chrono::minutes(61));
    ASSERT_TRUE(later);
    EXPECT_NE(later->find("(2 other refusals were not logged meanwhile)"), std::string::npos) << *later;
    EXPECT_TRUE(note(42, 7, std::chrono::minutes(62))) << "left out before, logged once there is room";
}

} // namespace
} // namespace halvern::xpc::detail
