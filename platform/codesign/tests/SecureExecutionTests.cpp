// What a peer check reads of a process besides its code: whether the kernel started it in secure execution
// (its auxiliary vector), and whom it runs as (its status).
#include "platform/codesign/PeerValidation.h"
#include "platform/codesign/RuntimeIntegrity.h"
#include "platform/codesign/detail/Process.h"
#include "platform/codesign/tests/SignedProgramTest.h"
#include "tests/support/Spawn.h"

#include <chrono>
#include <cstring>
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/auxv.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace halvern::codesign {
namespace {

namespace fs = std::filesystem;

using Pairs = std::vector<std::pair<unsigned long, unsigned long>>;

std::vector<std::byte> vectorOf(const Pairs& pairs, std::size_t cutBytes = 0) {
    std::vector<std::byte> bytes(pairs.size() * 2 * sizeof(unsigned long));
    std::memcpy(bytes.data(), pairs.data(), bytes.size());
    bytes.resize(bytes.size() - cutBytes);
    return bytes;
}

TEST(AuxiliaryVector, SaysWhetherTheProcessStartedInSecureExecution) {
    const struct {
        const char* what;
        std::vector<std::byte> vector;
        std::optional<bool> secure;
    } cases[] = {
        {"secure", vectorOf({{AT_PAGESZ, 4096}, {AT_SECURE, 1}, {AT_RANDOM, 0x7fff0000}, {AT_NULL, 0}}),
         true},
        {"not secure", vectorOf({{AT_UID, 1000}, {AT_SECURE, 0}, {AT_NULL, 0}}), false},
        {"any value but zero is secure", vectorOf({{AT_SECURE, 2}, {AT_NULL, 0}}), true},
        {"what follows the end counts for nothing", vectorOf({{AT_SECURE, 0}, {AT_NULL, 0}, {AT_SECURE, 1}}),
         false},
        {"no entry", vectorOf({{AT_PAGESZ, 4096}, {AT_NULL, 0}}), std::nullopt},
        {"no end", vectorOf({{AT_SECURE, 1}}), std::nullopt},
        {"cut within a pair", vectorOf({{AT_SECURE, 1}, {AT_NULL, 0}}, 3), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(secureExecutionInAuxiliaryVector(test.vector), test.secure) << test.what;
    }
}

TEST(ProcessStatus, GivesWhomTheProcessRunsAs) {
    const auto credentials =
        credentialsInStatus("Name:\tHalvern\nUmask:\t0022\nUid:\t1000\t1000\t1000\t1000\n"
                            "Gid:\t1000\t4242\t4242\t4242\nNgid:\t0\n"
                            "Groups:\t24 27 998 \nNSpid:\t77\n");
    ASSERT_TRUE(credentials);
    EXPECT_TRUE(credentials->runsAs(1000));
    EXPECT_FALSE(credentials->runsAs(0));
    EXPECT_TRUE(credentials->belongsTo(1000)) << "its real group";
    EXPECT_TRUE(credentials->belongsTo(998)) << "a supplementary group";
    EXPECT_FALSE(credentials->belongsTo(4242)) << "a group a setgid program lends is not its user's";

    const auto mixed = credentialsInStatus("Uid:\t1000\t0\t0\t0\nGid:\t0\t0\t0\t0\nGroups:\t\n");
    ASSERT_TRUE(mixed);
    EXPECT_FALSE(mixed->runsAs(0)) << "a setuid program started by a user";
    EXPECT_TRUE(mixed->supplementaryGroups.empty());

    for (const char* broken : {"Uid:\t1000\t1000\t1000\t1000\nGid:\t1\t1\t1\t1\n", // no groups line
                               "Uid:\t1000\t1000\nGid:\t1\t1\t1\t1\nGroups:\t\n",  // too few users
                               "Uid:\t1000\tx\t1000\t1000\nGid:\t1\t1\t1\t1\nGroups:\t\n"}) {
        EXPECT_FALSE(credentialsInStatus(broken)) << broken;
    }
}

class SecureExecution : public SignedProgramTest {};

// Runs `program` as `user` (the group of the same number, no supplementary groups), in a user and mount
// namespace of its own when asked, and waits until it runs the program with its auxiliary vector written (the
// kernel names the new program a moment before it writes the vector).
testing::ChildProcess startAs(uid_t user, bool ownNamespace, const fs::path& program) {
    const auto id = std::to_string(user);
    std::vector<std::string> words{"--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    if (ownNamespace) {
        words.insert(words.end(), {"/usr/bin/unshare", "--user", "--map-root-user", "--mount"});
    }
    words.insert(words.end(), {program.string(), "300"});
    testing::ChildProcess child("/usr/bin/setpriv", words);
    const auto link = "/proc/" + std::to_string(child.pid()) + "/exe";
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::error_code error;
        if (fs::read_symlink(link, error) == program &&
            startedInSecureExecution(detail::openProcessFolder(child.pid()).get())) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return child;
}

TEST_F(SecureExecution, IsWhatTheKernelGaveTheProgramsStart) {
    const auto self = detail::openProcessFolder(::getpid());
    EXPECT_EQ(startedInSecureExecution(self.get()), getauxval(AT_SECURE) != 0);
    if (::geteuid() != 0) {
        GTEST_SKIP() << "setgid programs and other users need root";
    }
    ::chmod(root.path().c_str(), 0755);
    const auto plain = program("plain", std::nullopt);
    const auto installed = program("installed", std::nullopt);
    testing::installForSecureExecution(installed);
    constexpr uid_t nobody = 65534;
    const struct {
        const char* what;
        fs::path program;
        bool ownNamespace;
        bool secure;
    } cases[] = {
        {"a program as any user may start it", plain, false, false},
        {"a setgid program", installed, false, true},
        // The namespace maps only the user's own group: the kernel ignores a set-group-ID bit it cannot map.
        {"a setgid program in a user namespace of the starter's", installed, true, false},
    };
    for (const auto& test : cases) {
        auto child = startAs(nobody, test.ownNamespace, test.program);
        const auto folder = detail::openProcessFolder(child.pid());
        EXPECT_EQ(startedInSecureExecution(folder.get()), test.secure) << test.what;
    }
}

} // namespace
} // namespace halvern::codesign
