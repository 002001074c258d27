// What a peer check reads of a process besides its code: whether the kernel started it in secure execution
// (its auxiliary vector), and whom it runs as (its status).
#include "platform/codesign/PeerValidation.h"
#include "platform/codesign/ProgramStart.h"
#include "platform/codesign/RuntimeIntegrity.h"
#include "platform/codesign/detail/Process.h"
#include "platform/codesign/tests/SignedProgramTest.h"
#include "tests/support/Spawn.h"

#include <chrono>
#include <cstring>
#include <elf.h>
#include <sys/stat.h>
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

TEST(AuxiliaryVector, SaysHowTheKernelStartedTheProgram) {
    const struct {
        const char* what;
        std::vector<std::byte> vector;
        std::optional<ProgramStart> start;
    } cases[] = {
        {"secure, given a group",
         vectorOf({{AT_PAGESZ, 4096}, {AT_GID, 1000}, {AT_EGID, 4242}, {AT_SECURE, 1}, {AT_RANDOM, 0x7fff0000},
                   {AT_NULL, 0}}),
         ProgramStart{true, 1000, 4242}},
        {"not secure", vectorOf({{AT_UID, 1000}, {AT_GID, 1000}, {AT_EGID, 1000}, {AT_SECURE, 0}, {AT_NULL, 0}}),
         ProgramStart{false, 1000, 1000}},
        {"any value but zero is secure", vectorOf({{AT_SECURE, 2}, {AT_GID, 5}, {AT_EGID, 5}, {AT_NULL, 0}}),
         ProgramStart{true, 5, 5}},
        {"what follows the end counts for nothing",
         vectorOf({{AT_SECURE, 0}, {AT_GID, 5}, {AT_EGID, 5}, {AT_NULL, 0}, {AT_SECURE, 1}, {AT_EGID, 6}}),
         ProgramStart{false, 5, 5}},
        {"no secure-execution entry", vectorOf({{AT_PAGESZ, 4096}, {AT_GID, 5}, {AT_EGID, 5}, {AT_NULL, 0}}),
         std::nullopt},
        {"no effective group", vectorOf({{AT_SECURE, 1}, {AT_GID, 5}, {AT_NULL, 0}}), std::nullopt},
        {"no end", vectorOf({{AT_SECURE, 1}, {AT_GID, 5}, {AT_EGID, 5}}), std::nullopt},
        {"cut within a pair", vectorOf({{AT_SECURE, 1}, {AT_GID, 5}, {AT_EGID, 5}, {AT_NULL, 0}}, 3),
         std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& test : cases) {
        const auto start = programStartInAuxiliaryVector(test.vector);
        ASSERT_EQ(start.has_value(), test.start.has_value()) << test.what;
        if (start) {
            EXPECT_EQ(start->secureExecution, test.start->secureExecution) << test.what;
            EXPECT_EQ(start->group, test.start->group) << test.what;
            EXPECT_EQ(start->effectiveGroup, test.start->effectiveGroup) << test.what;
        }
    }
}

TEST(ProgramStart, GaveTheGroupOnlyWhenTheKernelHonouredTheProgramsSetGroupIdBit) {
    constexpr gid_t user = 1000;
    constexpr gid_t installed = 4242;
    const auto file = [](mode_t mode, gid_t group) {
        struct stat status {};
        status.st_mode = S_IFREG | mode;
        status.st_gid = group;
        return status;
    };
    const struct {
        const char* what;
        ProgramStart start;
        struct stat program;
        bool given;
    } cases[] = {
        {"an untraced start of the setgid program", {true, user, installed}, file(02755, installed), true},
        // The kernel kept the starter's group: under its tracer, in a namespace, with no_new_privs.
        {"a start that kept the starter's group", {true, user, user}, file(02755, installed), false},
        {"a start with another group", {true, user, 4243}, file(02755, installed), false},
        {"a program that is not setgid", {true, user, installed}, file(0755, installed), false},
        {"a setgid bit its group may not run (locking)", {true, user, installed}, file(02745, installed), false},
        // A starter whose own group is the program's gets nothing from the bit.
        {"a starter of the program's group", {true, installed, installed}, file(02755, installed), false},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(startGaveProgramGroup(test.start, test.program), test.given) << test.what;
    }
}

// What the peer check compares of a process of another user, every number in the checker's own, and which
// comparison refuses it (what the helper's log names). The rows after the first two are the ways a program of the
// user has to pass for the installed app.
TEST(ProgramStart, IsTheInstalledProgramsOnlyInTheCheckersNumbersAndOnItsOwnConnection) {
    constexpr gid_t user = 1000;      // the desktop user's group
    constexpr gid_t desktop = 1001;   // a group the user is in (halvern)
    constexpr gid_t installed = 4242; // the group the app is set-group-ID to (halvern-exec)
    constexpr gid_t unmapped = 65534; // what a namespace shows for a group it does not map
    struct stat app {};
    app.st_mode = S_IFREG | 02755;
    app.st_gid = installed;
    const ProgramStart given{true, user, installed};
    const struct {
        const char* what;
        StartEvidence evidence;
        std::optional<StartFault> fault; // what keeps it from passing for the installed app
    } cases[] = {
        {"the installed app, on a connection it made", {true, given, app, installed}, std::nullopt},
        {"the installed app, judged on no connection", {true, given, app, std::nullopt}, std::nullopt},
        // A setgid program of the user's own (group halvern) makes a namespace that numbers its group as the
        // app's: the vector then shows the app's group, given, and the real group unmapped.
        {"started in a namespace mapping the app's group number to the starter's group",
         {false, ProgramStart{true, unmapped, installed}, app, desktop},
         StartFault::otherUserNamespace},
        {"the same start, were the namespace overlooked, on the connection it made there",
         {true, ProgramStart{true, unmapped, installed}, app, desktop},
         StartFault::connectedWithoutGroup},
        {"the same start, were its connection overlooked", {false, ProgramStart{true, unmapped, installed}, app,
                                                            installed},
         StartFault::otherUserNamespace},
        // A connection made before the exec, or by another process, and handed to the app.
        {"the installed app holding a connection made with the user's group", {true, given, app, user},
         StartFault::connectedWithoutGroup},
        {"the installed app holding a connection made with another group of the user's", {true, given, app, desktop},
         StartFault::connectedWithoutGroup},
        {"a start under the starter's tracer (no group)", {true, ProgramStart{true, user, user}, app, user},
         StartFault::withoutProgramGroup},
        {"a start not in secure execution", {true, ProgramStart{false, user, installed}, app, installed},
         StartFault::notSecureExecution},
        {"a start whose vector could not be read", {true, std::nullopt, app, installed},
         StartFault::notSecureExecution},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(startFault(test.evidence), test.fault) << test.what;
        EXPECT_EQ(startedAsInstalled(test.evidence), !test.fault) << test.what;
    }
}

TEST(UserNamespaceMap, OfTheInitialNamespaceMapsEveryNumberToItself) {
    const struct {
        const char* map;
        bool whole;
    } cases[] = {
        {"         0          0 4294967295\n", true},
        {"0 0 4294967295\n", true},
        {"         0      65534          1\n", false}, // unshare --map-root-user
        {"     65534      65534          1\n", false}, // one number mapped to itself
        {"         0          0 4294967294\n", false},
        {"         0          0 4294967295\n         0          0          1\n", false},
        {"         0          0 4294967295", false}, // cut short
        {"", false},
        {"0 0 4294967295 0\n", false},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(mapsEveryNumberToItself(test.map), test.whole) << test.map;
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
    EXPECT_TRUE(sameUserNamespace(self.get()));
    const struct {
        const char* what;
        fs::path program;
        bool ownNamespace;
        bool secure;
        bool givenGroup;
    } cases[] = {
        {"a program as any user may start it", plain, false, false, false},
        {"a setgid program", installed, false, true, true},
        // The namespace maps only the user's own group: the kernel ignores a set-group-ID bit it cannot map.
        {"a setgid program in a user namespace of the starter's", installed, true, false, false},
    };
    for (const auto& test : cases) {
        auto child = startAs(nobody, test.ownNamespace, test.program);
        const auto folder = detail::openProcessFolder(child.pid());
        EXPECT_EQ(startedInSecureExecution(folder.get()), test.secure) << test.what;
        const auto start = programStart(folder.get());
        struct stat program {};
        ASSERT_TRUE(start) << test.what;
        ASSERT_EQ(::stat(test.program.c_str(), &program), 0);
        EXPECT_EQ(startGaveProgramGroup(*start, program), test.givenGroup) << test.what;
        EXPECT_EQ(sameUserNamespace(folder.get()), !test.ownNamespace) << test.what;
    }
}

} // namespace
} // namespace halvern::codesign
