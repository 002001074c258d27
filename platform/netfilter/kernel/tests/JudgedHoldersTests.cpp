#include "platform/netfilter/kernel/JudgedHolders.h"

#include <gtest/gtest.h>
#include <string>

namespace halvern::netfilter::kernel {
namespace {

RecordedHolder holder(std::uint64_t program, std::uint32_t uid, pid_t pid) {
    return RecordedHolder{files::FileIdentity{2049, program}, uid, pid, 1};
}

SenderProcess sender(std::uint64_t program, std::uint32_t uid, pid_t pid) {
    SenderProcess process;
    process.pid = process.tid = pid;
    process.uid = uid;
    process.startTime = 1;
    process.exeDevice = 2049;
    process.exeInode = program;
    return process;
}

// The programs judged beside a flow are every one on its socket's record but its own, which is the sender's
// program under the sender's user (any process of it), else the one recorded program (that very holder); and one
// that cannot be named, where the record may hold more than it names.
TEST(JudgedHolders, EveryProgramOnTheRecordButTheFlowsOwnIsJudgedBesideIt) {
    const HolderRecord record{{holder(10, 1000, 100), holder(10, 1001, 101), holder(11, 1000, 102)}, false, 3};
    HolderRecord unnamed = record;
    unnamed.unnamed = true;
    struct Case {
        std::string name;
        HolderRecord record;
        std::optional<SenderProcess> sender;
        std::optional<RecordedHolder> recorded;
        std::vector<std::optional<RecordedHolder>> others;
    };
    const Case cases[] = {
        {"the sender's program, another process of it",
         record,
         sender(10, 1000, 200),
         std::nullopt,
         {holder(10, 1001, 101), holder(11, 1000, 102)}},
        {"the recorded program",
         record,
         std::nullopt,
         holder(11, 1000, 102),
         {holder(10, 1000, 100), holder(10, 1001, 101)}},
        {"a recorded program seen in another process", record, std::nullopt, holder(11, 1000, 300),
         std::vector<std::optional<RecordedHolder>>(record.holders.begin(), record.holders.end())},
        {"nobody named", record, std::nullopt, std::nullopt,
         std::vector<std::optional<RecordedHolder>>(record.holders.begin(), record.holders.end())},
        {"a record that may hold more",
         unnamed,
         sender(10, 1000, 100),
         std::nullopt,
         {holder(10, 1001, 101), holder(11, 1000, 102), std::nullopt}},
        {"the sender alone", HolderRecord{{holder(10, 1000, 100)}, false, 1}, sender(10, 1000, 100), std::nullopt, {}},
    };
    for (const Case& c : cases) {
        JudgedHolders holders;
        EXPECT_EQ(holders.take(c.record, c.sender, c.recorded), c.others) << c.name;
        EXPECT_EQ(holders.version, c.record.version) << c.name;
        EXPECT_EQ(holders.programs, c.record.holders) << c.name;
    }
}

// Of a later record, the programs to judge are those not judged yet by program and user, whatever process they
// were seen in since; judged, that record is the one judged.
TEST(JudgedHolders, OfALaterRecordOnlyProgramsNotJudgedYetAreJudged) {
    JudgedHolders holders;
    holders.take(HolderRecord{{holder(10, 1000, 100)}, false, 1}, sender(10, 1000, 100), std::nullopt);
    const HolderRecord later{{holder(10, 1000, 150), holder(10, 0, 151), holder(12, 1000, 152)}, true, 4};
    EXPECT_EQ(holders.comeSince(later),
              (std::vector<std::optional<RecordedHolder>>{holder(10, 0, 151), holder(12, 1000, 152), std::nullopt}));
    holders.rejudged(later);
    EXPECT_EQ(holders.version, 4u);
    EXPECT_EQ(holders.comeSince(HolderRecord{later.holders, false, 4}), std::vector<std::optional<RecordedHolder>>{});
}

// A paused flow is settled only once every verdict it waits for has come, in whatever order; the flows of programs
// allowed at once are kept but waited for by no one.
TEST(JudgedHolders, AFlowIsSettledOnlyOnceEveryVerdictItWaitsForHasCome) {
    const Uuid own = Uuid::random();
    auto paused = std::make_shared<SocketFlow>();
    paused->identifier = Uuid::random();
    auto allowed = std::make_shared<SocketFlow>();
    allowed->identifier = Uuid::random();
    JudgedHolders holders;
    EXPECT_TRUE(holders.settled());
    holders.awaiting(own);
    holders.judgedBy(paused, true);
    holders.judgedBy(allowed, false);
    EXPECT_EQ(holders.flows.size(), 2u);
    EXPECT_FALSE(holders.settle(allowed->identifier)) << "a verdict not waited for";
    EXPECT_FALSE(holders.settle(paused->identifier));
    EXPECT_FALSE(holders.settle(paused->identifier)) << "the same verdict again";
    EXPECT_TRUE(holders.settle(own));
    EXPECT_TRUE(holders.settled());
}

} // namespace
} // namespace halvern::netfilter::kernel
