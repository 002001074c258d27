// The helper's log of refused peers: why, once per process instance, and never more lines an hour than its
// cap.
#include "platform/xpc/RefusedPeers.h"

#include <gtest/gtest.h>
#include <set>
#include <string>

namespace halvern::xpc::detail {
namespace {

using codesign::PeerRefusal;

// Each check a peer can fail has words of its own, so that the log says which one it was (the tests of real
// peers in PeerRequirementTests see the right one named).
TEST(RefusedPeers, EachCheckFailedHasItsOwnReason) {
    const auto reason = [](PeerRefusal refusal, bool requirementMet = false) {
        codesign::PeerExamination found;
        found.outcome =
            refusal == PeerRefusal::none ? codesign::PeerCheck::satisfies : codesign::PeerCheck::fails;
        found.refusal = refusal;
        return std::string(refusalReason(found, requirementMet));
    };
    std::set<std::string> reasons{reason(PeerRefusal::none, false), reason(PeerRefusal::none, true)};
    const PeerRefusal failed[] = {
        PeerRefusal::ended,
        PeerRefusal::notInspectable,
        PeerRefusal::otherUserNamespace,
        PeerRefusal::traced,
        PeerRefusal::traceableByItsUser,
        PeerRefusal::notSecureExecution,
        PeerRefusal::programDeleted,
        PeerRefusal::programNotRootsFile,
        PeerRefusal::startWithoutGroup,
        PeerRefusal::connectedWithoutGroup,
        PeerRefusal::unsignedCode,
        PeerRefusal::notValidlySigned,
        PeerRefusal::ranAnotherProgram,
        PeerRefusal::connectionNotItsOwn,
    };
    for (const auto refusal : failed) {
        EXPECT_TRUE(reasons.insert(reason(refusal)).second) << reason(refusal);
    }
    EXPECT_EQ(reason(PeerRefusal::none, false), "its program is not signed as one this service serves");
    EXPECT_EQ(reason(PeerRefusal::none, true),
              "its program may call nothing on this service, run by its user");
}

TEST(RefusedPeers, AnInstanceIsLoggedOnceAndEachUsersLinesOfAnHourAreCapped) {
    RefusedPeerLog log(2);
    const auto start = RefusedPeerLog::Clock::now();
    const auto note = [&](pid_t pid, std::uint64_t started, std::chrono::minutes after, uid_t user = 1000) {
        return log.note("group.com.tovesmark.halvern.trafficbridge", pid, started,
                        "/usr/libexec/halvern/Halvern", user, "it runs code that no signature covers",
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
    // Another user's refusals have lines of their own, whatever the first user's processes used up.
    EXPECT_TRUE(note(51, 7, std::chrono::minutes(4), 1001)) << "another user";
    EXPECT_TRUE(note(52, 7, std::chrono::minutes(5), 1001));
    EXPECT_FALSE(note(53, 7, std::chrono::minutes(6), 1001)) << "past that user's lines";
    const auto later = note(44, 7, std::chrono::minutes(61));
    ASSERT_TRUE(later);
    EXPECT_NE(later->find("(2 other refusals of this user's processes were not logged meanwhile)"),
              std::string::npos)
        << *later;
    EXPECT_TRUE(note(42, 7, std::chrono::minutes(62))) << "left out before, logged once there is room";
    const auto otherLater = note(54, 7, std::chrono::minutes(66), 1001);
    ASSERT_TRUE(otherLater);
    EXPECT_NE(otherLater->find("(1 other refusals of this user's processes"), std::string::npos)
        << *otherLater;
}

// However many users' processes are refused, what is kept of them stays bounded, and each still gets its
// lines.
TEST(RefusedPeers, ManyUsersEachGetTheirLines) {
    RefusedPeerLog log(1);
    const auto start = RefusedPeerLog::Clock::now();
    for (uid_t user = 0; user < 5000; ++user) {
        EXPECT_TRUE(log.note("service", static_cast<pid_t>(user + 1), 1, "/bin/x", user, "why", start))
            << user;
    }
}

} // namespace
} // namespace halvern::xpc::detail
