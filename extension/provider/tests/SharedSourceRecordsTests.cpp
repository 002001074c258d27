#include "extension/provider/SharedSourceRecords.h"

#include "extension/provider/SourceEvidence.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace halvern {
namespace {

TrafficSourceIdentity identityOf(const std::string& program, const std::string& path) {
    TrafficSourceIdentity identity;
    identity.signingIdentifier = program;
    identity.owner = ApplicationOwner{"com.example.Owner", "/Applications/Owner.app"};
    identity.executablePath = path;
    return identity;
}

// The processes of one program hold one record of who they are, and one of each evidence; anything that
// differs in a byte, even a text only canonically equal, keeps a record of its own, so that no flow is told of
// another's path.
TEST(SharedSourceRecords, ShareOneRecordPerValueByteForByte) {
    SharedSourceRecords records;
    const IdentityRef first = records.identity(identityOf("com.example.tool", "/usr/bin/tool"));
    const IdentityRef second = records.identity(identityOf("com.example.tool", "/usr/bin/tool"));
    EXPECT_EQ(first, second);
    EXPECT_EQ(records.evidence(sourceEvidence(*first, "process")),
              records.evidence(sourceEvidence(*second, "process")));

    const std::string composed = "/usr/bin/caf\xc3\xa9";    // é as one code point
    const std::string decomposed = "/usr/bin/cafe\xcc\x81"; // e and a combining acute accent
    ASSERT_EQ(identityOf("com.example.tool", composed), identityOf("com.example.tool", decomposed));
    struct Case {
        const char* name;
        TrafficSourceIdentity identity;
    };
    for (const Case& other : {Case{"another program", identityOf("com.example.other", "/usr/bin/tool")},
                              Case{"another path, canonically the same",
                                   identityOf("com.example.tool", decomposed)},
                              Case{"no owner", [] {
                                       auto identity = identityOf("com.example.tool", "/usr/bin/tool");
                                       identity.owner.reset();
                                       return identity;
                                   }()}}) {
        const IdentityRef shared = records.identity(other.identity);
        EXPECT_NE(shared, first) << other.name;
        EXPECT_EQ(shared->executablePath, other.identity.executablePath) << other.name;
    }
    EXPECT_NE(records.evidence(sourceEvidence(*first, "process")),
              records.evidence(sourceEvidence(*first, "application")));
}

// A record no one holds any more is forgotten: however many programs come and go, the table keeps no more than
// twice what is in use.
TEST(SharedSourceRecords, ForgetRecordsNoOneHolds) {
    SharedSourceRecords records;
    std::vector<IdentityRef> held;
    for (int index = 0; index < 10'000; ++index) {
        const IdentityRef made = records.identity(identityOf("com.example.tool" + std::to_string(index), "/bin/x"));
        if (index % 100 == 0) {
            held.push_back(made);
        }
        EXPECT_LE(records.size(), std::max<std::size_t>(64, 2 * (held.size() + 1)) + 1) << index;
    }
    for (std::size_t index = 0; index < held.size(); ++index) {
        EXPECT_EQ(records.identity(identityOf("com.example.tool" + std::to_string(index * 100), "/bin/x")),
                  held[index])
            << "still held, still shared";
    }
}

} // namespace
} // namespace halvern
