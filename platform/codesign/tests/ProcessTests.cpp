/*
 * Exercises, against real child processes, how an audit token names one process instance and how
 * the code-signing calls judge what that instance runs. Child spawns a program, optionally with a
 * pipe on its standard input so a test can tell it when to move on, opens a pidfd for it, and
 * kills and reaps it when stopped or destroyed. Most tests make signed copies through
 * SignedProgramTest's program and take a token while the child runs. They then change something
 * (exit, exec, a deleted or replaced file, a namespace that hides the file) and check what Code,
 * statusWord, Task and the peer checks return. The peer-change and hold tests watch /proc files to
 * know the child has reached a read before they check it.
 */
#include "platform/codesign/AuditToken.h"
#include "platform/codesign/Code.h"
#include "platform/codesign/PeerValidation.h"
#include "platform/codesign/RecordedPrograms.h"
#include "platform/codesign/Task.h"
#include "platform/codesign/detail/DynamicLoaders.h"
#include "platform/codesign/tests/SignedProgramTest.h"
#include "tests/support/Eventually.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/Signing.h"
#include "tests/support/Spawn.h"
#include "tests/support/TestFileSystems.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace halvern::codesign {
namespace {

namespace fs = std::filesystem;
using testing::TestIdentity;
using testing::TestKey;

// A child process, stopped and reaped when the object goes.
class Child {
public:
    // Spawns `program` at once. With withInput, the child's standard input is the read end of a
    // fresh pipe, and the test keeps the write end in `input` for write.
    Child(const fs::path& program, std::vector<std::string> arguments, bool withInput = false) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int pipeEnds[2] = {-1, -1};
        if (withInput) {
            // O_CLOEXEC keeps both ends out of the child except the dup2 copy on descriptor 0,
            // which dup2 leaves inheritable; otherwise the child would also hold the write end.
            EXPECT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
            posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], 0);
        }
        childPid = testing::spawnProgram(program, arguments, actions);
        posix_spawn_file_actions_destroy(&actions);
        if (withInput) {
            ::close(pipeEnds[0]);
            input = pipeEnds[1];
        }
        // pidfd_open goes through syscall; on failure descriptor is -1, which pidfd returns as it
        // is and the destructor skips.
        descriptor = static_cast<int>(::syscall(SYS_pidfd_open, childPid, 0));
    }
    // Stops first, so the child is reaped before its descriptors are closed. The pidfd outlives
    // stop, which lets a test ask about a process that has exited.
    ~Child() {
        stop();
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        if (input >= 0) {
            ::close(input);
        }
    }

    pid_t pid() const { return childPid; }
    int pidfd() const { return descriptor; }
    void write(std::string_view text) const {
        EXPECT_EQ(::write(input, text.data(), text.size()), ssize_t(text.size()));
    }

    // SIGKILL cannot be caught, and waitpid reaps the zombie. Resetting childPid makes a second
    // stop, including the destructor's, do nothing. pid() returns -1 afterwards, so a test copies
    // the pid first when it still needs it.
    void stop() {
        if (childPid > 0) {
            ::kill(childPid, SIGKILL);
            ::waitpid(childPid, nullptr, 0);
            childPid = -1;
        }
    }

private:
    pid_t childPid = -1;
    int descriptor = -1;
    int input = -1;
};

// Waits (boundedly) until the process runs a file other than `before`.
void waitForExec(pid_t pid, const fs::path& before) {
    const auto link = "/proc/" + std::to_string(pid) + "/exe";
    // Polls the exe link up to 1000 times, 10 ms apart, about ten seconds in all; a read error
    // just means another try.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::error_code error;
        const auto now = fs::read_symlink(link, error);
        if (!error && now != before) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the process did not run another program";
}

std::uint32_t loginUid() {
    std::ifstream file("/proc/self/loginuid");
    // Stays 0xffffffff if the file cannot be opened.
    std::uint32_t value = 0xffffffff;
    file >> value;
    return value;
}

class ProcessTest : public SignedProgramTest {};

TEST_F(ProcessTest, AuditTokenNamesTheProcessField) {
    Child child(program("sleeper", std::nullopt), {"30"});
    const auto token = AuditToken::forProcess(child.pid());
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->pid(), static_cast<std::uint32_t>(child.pid()));
    EXPECT_EQ(token->effectiveUserId(), ::geteuid());
    EXPECT_EQ(token->effectiveGroupId(), ::getegid());
    EXPECT_EQ(token->realUserId(), ::getuid());
    EXPECT_EQ(token->realGroupId(), ::getgid());
    // Session and login uid are compared with the child's session and this process's loginuid,
    // which the child inherits across fork.
    EXPECT_EQ(token->auditSessionId(), static_cast<std::uint32_t>(::getsid(child.pid())));
    EXPECT_EQ(token->auditUserId(), loginUid());
    EXPECT_EQ(currentPidVersion(child.pid()), token->pidVersion());
    EXPECT_TRUE(token->isLive());

    // Eight host-order fields, pid sixth and pid version last.
    const auto bytes = token->bytes();
    std::uint32_t field = 0;
    // Offset 20 is field six (5 × 4 bytes) and offset 28 is field eight (7 × 4 bytes).
    std::memcpy(&field, bytes.data() + 20, 4);
    EXPECT_EQ(field, token->pid());
    std::memcpy(&field, bytes.data() + 28, 4);
    EXPECT_EQ(field, token->pidVersion());
    EXPECT_EQ(AuditToken::fromBytes(bytes), token);
    // fromBytes takes exactly 32 bytes: 31 and 33 are both refused.
    const std::vector<std::uint8_t> shortToken(bytes.begin(), bytes.begin() + 31);
    std::vector<std::uint8_t> longToken(bytes.begin(), bytes.end());
    longToken.push_back(0);
    EXPECT_FALSE(AuditToken::fromBytes(shortToken).has_value());
    EXPECT_FALSE(AuditToken::fromBytes(longToken).has_value());
}

TEST_F(ProcessTest, ATokenNamesNothingOnceItsProcessHasExited) {
    Child child(program("sleeper", TestIdentity{TestKey::development, "sleeper", testing::projectTeam}),
                {"30"});
    const auto token = AuditToken::forProcess(child.pid());
    ASSERT_TRUE(token.has_value());
    // Looked up while the child runs, so the later failures come from its exit and not from a
    // token that never matched.
    ASSERT_TRUE(Code::guestWithAuditToken(*token));
    const auto code = *Code::guestWithAuditToken(*token).value;
    // Once the child is reaped, every call must answer noSuchGuest or nothing, including those on
    // the Code made while it ran.
    child.stop();
    EXPECT_FALSE(token->isLive());
    EXPECT_EQ(Code::guestWithAuditToken(*token).status, Status::noSuchGuest);
    EXPECT_EQ(code.checkValidity(ValidityFlags::none), Status::noSuchGuest);
    EXPECT_EQ(code.signingInformation().status, Status::noSuchGuest);
    EXPECT_FALSE(statusWord(*token).has_value());
    EXPECT_FALSE(Task::createWithAuditToken(*token).has_value());
    EXPECT_FALSE(AuditToken::forProcess(child.pid()).has_value());
}

TEST_F(ProcessTest, AHeldGuestIsJudgedByWhatItRanAfterItHasExited) {
    Child child(program("sleeper", TestIdentity{TestKey::development, "sleeper", testing::projectTeam}),
                {"30"});
    const auto token = AuditToken::forProcess(child.pid());
    ASSERT_TRUE(token.has_value());
    // A held guest is made while the process runs and keeps what it ran, so it can still be judged
    // after the exit.
    const auto held = Code::heldGuestWithAuditToken(*token);
    ASSERT_TRUE(held);
    child.stop();
    EXPECT_EQ(held->checkValidity(ValidityFlags::none), Status::success);
    const auto signing = held->signingInformation();
    ASSERT_TRUE(signing);
    EXPECT_EQ(signing->identifier, "sleeper");
    EXPECT_EQ(Code::heldGuestWithAuditToken(*token).status, Status::noSuchGuest) << "made only while it runs";
}

// A process gone before it was looked up is judged by the program the kernel recorded it exec'd, found again by
// the path it was exec'd by only while that path leads to that very file, unchanged; what else lies there is only
// looked at.
TEST_F(ProcessTest, AnExitedProcessIsJudgedByItsRecordedProgramOnlyWhileItsPathLeadsToThatVeryFile) {
    const auto sleeper = program("sleeper", TestIdentity{TestKey::development, "sleeper", testing::projectTeam});
    const auto impostor = program("impostor", TestIdentity{TestKey::development, "impostor", testing::projectTeam});
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& ran)> afterExit; // what becomes of the path; the path recorded
        Status expected;
    };
    // Only the first case leaves the recorded path naming the very file. Each other case changes
    // it after the exit in one way the lookup must notice: another inode, a later change time, a
    // symlink to a device, or a path that is not absolute.
    const Case cases[] = {
        {"the very file", [](const fs::path& ran) { return ran; }, Status::success},
        {"another file put at its path",
         [&](const fs::path& ran) {
             // rename puts impostor's inode at ran, so the identity no longer matches the recorded
             // one; only this case uses impostor, since the rename moves it away.
             fs::rename(impostor, ran);
             return ran;
         },
         Status::noSuchGuest},
        {"its status changed since",
         [](const fs::path& ran) {
             // Changing permissions moves the change time, while the inode and contents stay the
             // same.
             fs::permissions(ran, fs::perms::others_read, fs::perm_options::remove);
             return ran;
         },
         Status::noSuchGuest},
        {"a device linked at its path",
         [](const fs::path& ran) {
             fs::remove(ran);
             fs::create_symlink("/dev/null", ran);
             return ran;
         },
         Status::noSuchGuest},
        {"a relative path", [](const fs::path& ran) { return ran.relative_path(); }, Status::noSuchGuest},
    };
    for (const Case& test : cases) {
        // Each case gets its own copy, so one case's change cannot reach another.
        const auto ran = root.path() / "bin" / (std::string("ran-") + test.name);
        fs::copy_file(sleeper, ran);
        // O_PATH opens without reading, which is enough to take the file's identity and change
        // time; RecordedProgram keeps both to tell the very file, unchanged.
        const int opened = ::open(ran.c_str(), O_PATH | O_CLOEXEC);
        const auto file = files::identityOf(opened);
        const auto changed = files::changeTimeOf(opened);
        ::close(opened);
        ASSERT_TRUE(file && changed) << test.name;
        Child child(ran, {"30"});
        const auto token = AuditToken::forProcess(child.pid());
        ASSERT_TRUE(token) << test.name;
        // Stopped before any lookup, so the guest can only be found through the recorded program.
        child.stop();
        const RecordedProgram recorded{test.afterExit(ran), *file, *changed};
        // The installed source answers only for this token with this file's identity; every other
        // question gets nothing, as if nothing had been recorded.
        const auto source = installRecordedProgramSource([&](const AuditToken& asked, const ExecutableFile& runs) {
            return asked == *token && runs == *file ? std::optional(recorded) : std::nullopt;
        });
        // Passing the file the process was seen to run is what lets the lookup fall back on the
        // recorded program.
        const auto held = Code::heldGuestWithAuditToken(*token, *file);
        EXPECT_EQ(held.status, test.expected) << test.name;
        if (held) {
            EXPECT_EQ(held->path().value, ran) << test.name;
            EXPECT_EQ(held->signingInformation()->identifier, "sleeper") << test.name;
        }
        EXPECT_EQ(Code::heldGuestWithAuditToken(*token).status, Status::noSuchGuest)
            << test.name << ": without the file it was seen to run";
    }
}

TEST_F(ProcessTest, ATokenNamesNothingOnceItsProcessRunsAnotherProgram) {
    const auto next = program("next", TestIdentity{TestKey::development, "next", testing::projectTeam});
    // The shell blocks on read until write sends a line, so the token and the first lookup are
    // taken while it still runs the shell.
    Child child("/bin/sh", {"-c", "read line; exec " + next.string() + " 30"}, true);
    const auto token = AuditToken::forProcess(child.pid());
    ASSERT_TRUE(token.has_value());
    ASSERT_TRUE(Code::guestWithAuditToken(*token));
    const auto shell = fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe");
    child.write("go\n");
    // The write returns before the exec happens, so the exe link is watched until it changes.
    waitForExec(child.pid(), shell);
    EXPECT_FALSE(token->isLive());
    EXPECT_EQ(Code::guestWithAuditToken(*token).status, Status::noSuchGuest);
    EXPECT_FALSE(statusWord(*token).has_value());
    const auto now = AuditToken::forProcess(child.pid());
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->pid(), token->pid());
    // Same pid, other version: the start time survives exec, but the inode of the file the process
    // runs changes, and the version mixes both.
    EXPECT_NE(now->pidVersion(), token->pidVersion());
    EXPECT_EQ(Task::createWithAuditToken(*now)->signingIdentifier(), "next");
}

TEST_F(ProcessTest, ForgedTokensNameNothing) {
    Child child(program("sleeper", std::nullopt), {"30"});
    const auto token = *AuditToken::forProcess(child.pid());
    // Every field is copied except the version; flipping its lowest bit alone must make the token
    // name nothing.
    const auto wrongVersion = AuditToken::fromFields(
        token.auditUserId(), token.effectiveUserId(), token.effectiveGroupId(), token.realUserId(),
        token.realGroupId(), token.pid(), token.auditSessionId(), token.pidVersion() ^ 1);
    const auto noPid = AuditToken::fromFields(0, 0, 0, 0, 0, 0, 0, 0);
    // 0xffffffff is far above any pid the kernel hands out.
    const auto hugePid = AuditToken::fromFields(0, 0, 0, 0, 0, 0xffffffff, 0, token.pidVersion());
    for (const auto& forged : {wrongVersion, noPid, hugePid}) {
        EXPECT_FALSE(forged.isLive());
        EXPECT_EQ(Code::guestWithAuditToken(forged).status, Status::noSuchGuest);
        EXPECT_FALSE(statusWord(forged).has_value());
        EXPECT_FALSE(Task::createWithAuditToken(forged).has_value());
    }
    EXPECT_FALSE(AuditToken::forProcess(0).has_value());
    EXPECT_FALSE(AuditToken::forProcess(-1).has_value());
}

TEST_F(ProcessTest, RunningValidityStatusWordAndTaskIdentifier) {
    struct Case {
        std::string name;
        std::optional<TestIdentity> identity;
        Status validity;
        std::uint32_t status;
        bool verified;
    };
    // Expected results for each kind of signing: only a trusted signature sets statusValid, and
    // only the platform key adds statusPlatformBinary. An ad hoc signature is valid but gives no
    // verified identifier.
    const std::vector<Case> cases = {
        {"platform", TestIdentity{TestKey::platform, "com.apple.tool", {}}, Status::success,
         statusValid | statusPlatformBinary, true},
        {"developer", TestIdentity{TestKey::development, "com.tovesmark.halvern", testing::projectTeam},
         Status::success, statusValid, true},
        {"ad hoc", TestIdentity::adHoc("com.tovesmark.halvern"), Status::success, statusValid, false},
        {"untrusted", TestIdentity{TestKey::untrusted, "com.apple.tool", {}}, Status::untrustedSignature, 0,
         false},
        {"unsigned", std::nullopt, Status::notSigned, 0, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The case's index in the vector names its program file, so each case gets its own file.
        const auto path = program(std::to_string(&testCase - cases.data()), testCase.identity);
        Child child(path, {"30"});
        const auto token = AuditToken::forProcess(child.pid());
        ASSERT_TRUE(token.has_value());
        const auto code = Code::guestWithAuditToken(*token);
        ASSERT_TRUE(code);
        EXPECT_EQ(code->checkValidity(ValidityFlags::none), testCase.validity);
        // path() is the canonical path of the file the child runs, with symlinks resolved.
        EXPECT_EQ(code->path().value, fs::canonical(path));
        const auto information = code->signingInformation();
        ASSERT_TRUE(information);
        EXPECT_EQ(information->validity, testCase.validity);
        EXPECT_EQ(information->verifiedIdentifier().has_value(), testCase.verified);
        EXPECT_EQ(statusWord(*token), testCase.status);
        const auto task = Task::createWithAuditToken(*token);
        ASSERT_TRUE(task.has_value());
        EXPECT_EQ(task->signingIdentifier(),
                  testCase.identity ? std::optional(testCase.identity->identifier) : std::nullopt);
        const auto staticCode = code->staticCode();
        ASSERT_TRUE(staticCode);
        // The static code of the same file, checked without its resources, gives the same status
        // as the running code.
        EXPECT_EQ(staticCode->checkValidity(ValidityFlags::doNotValidateResources), testCase.validity);
    }
}

TEST_F(ProcessTest, CodeWhoseFileWasDeletedOrReplacedIsNotValid) {
    const auto path = program("tool", TestIdentity{TestKey::platform, "com.apple.tool", {}});
    Child deleted(path, {"30"});
    const auto replacedPath = program("replaced", TestIdentity{TestKey::platform, "com.apple.tool", {}});
    Child replaced(replacedPath, {"30"});
    // Deleted after the child started, so the inode the child runs has no path left.
    fs::remove(path);
    // Replaced by a rename, as an update does: the running file is no longer the one on disk.
    const auto update = program("update", TestIdentity{TestKey::platform, "com.apple.tool", {}});
    fs::rename(update, replacedPath);

    for (const auto pid : {deleted.pid(), replaced.pid()}) {
        const auto token = *AuditToken::forProcess(pid);
        const auto code = Code::guestWithAuditToken(token);
        ASSERT_TRUE(code);
        // Both processes still run a signed platform file, yet neither counts as valid, because
        // what runs is no longer what lies at its path.
        EXPECT_EQ(code->checkValidity(ValidityFlags::none), Status::codeDeleted);
        EXPECT_EQ(code->signingInformation()->validity, Status::codeDeleted);
        EXPECT_FALSE(code->signingInformation()->verifiedIdentifier().has_value());
        // Still a platform binary, no longer valid.
        EXPECT_EQ(statusWord(token), statusPlatformBinary);
        // A requirement check by pid alone, with pidfd -1, refuses them too.
        EXPECT_FALSE(processSatisfiesRequirement(pid, -1, "anchor apple"));
    }
    const auto code = Code::guestWithAuditToken(*AuditToken::forProcess(deleted.pid()));
    // The deleted file's path is rebuilt from its canonical folder and its name, since canonical
    // cannot resolve a file that no longer exists; its static code cannot be opened.
    EXPECT_EQ(code->path().value, fs::canonical(path.parent_path()) / path.filename());
    EXPECT_EQ(code->staticCode().status, Status::noSuchCode);
}

TEST_F(ProcessTest, ProcessOfABundleHasTheBundleAsItsPath) {
    const auto bundle = exampleBundle();
    Child child(bundle / "Contents" / "MacOS" / "Example", {"30"});
    const auto code = Code::guestWithAuditToken(*AuditToken::forProcess(child.pid()));
    ASSERT_TRUE(code);
    // A program inside Contents/MacOS is reported as its bundle, and the bundle's main executable
    // is that program.
    EXPECT_EQ(code->path().value, fs::canonical(bundle));
    EXPECT_EQ(code->checkValidity(ValidityFlags::none), Status::success);
    const auto staticCode = code->staticCode();
    ASSERT_TRUE(staticCode);
    EXPECT_TRUE(staticCode->isBundle());
    EXPECT_EQ(code->signingInformation()->mainExecutable,
              fs::canonical(bundle / "Contents" / "MacOS" / "Example"));
}

TEST_F(ProcessTest, AProcessThatRunsADynamicLoaderIsNoGuest) {
    // The loader this test asks for, running a platform binary: the kernel records the loader as the executable.
    const auto loader = detail::interpreterOf("/proc/self/exe");
    ASSERT_TRUE(loader);
    EXPECT_EQ(detail::interpreterOf("/bin/sh"), loader);
    EXPECT_FALSE(detail::interpreterOf(*loader)) << "a loader asks for none";
    const auto path = program("tool", TestIdentity{TestKey::platform, "com.apple.tool", {}});
    // Runs the loader itself with the program as its argument, so exe names the loader, not the
    // signed tool. Every lookup then refuses rather than judging the loader's own signature.
    Child child(*loader, {path.string(), "30"});
    const auto token = AuditToken::forProcess(child.pid());
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(Code::guestWithAuditToken(*token).status, Status::programUnknown);
    EXPECT_EQ(Code::heldGuestWithAuditToken(*token).status, Status::programUnknown);
    EXPECT_FALSE(statusWord(*token).has_value());
    EXPECT_FALSE(Task::createWithAuditToken(*token).has_value());
    EXPECT_FALSE(processSatisfiesRequirement(child.pid(), child.pidfd(), "anchor apple"));

    // The system's other loaders where it has them (a multilib system's), and not its programs.
    const struct {
        const char* file;
        bool loader;
    } files[] = {{"/lib/ld-linux.so.2", true}, {"/libx32/ld-linux-x32.so.2", true},
                 {"/lib/ld-musl-x86_64.so.1", true}, {"/bin/sh", false}};
    // Files absent on this machine are skipped; those present are classed by their stat alone.
    for (const auto& [file, loader] : files) {
        struct stat status {};
        if (::stat(file, &status) == 0) {
            EXPECT_EQ(detail::isDynamicLoader(status, std::nullopt), loader) << file;
        }
    }
}

TEST_F(ProcessTest, CodeIsWhereItsFileLiesHereNotWhereItsOwnNamespaceShowsIt) {
    if (!testing::canMakeMountNamespaces()) {
        GTEST_SKIP() << "this machine lets no one make a user namespace";
    }
    const auto tool = program("tool", TestIdentity{TestKey::development, "com.example.tool", "TEAMEXAMPLE"});
    const auto plain = program("plain", std::nullopt);
    const auto bundle = exampleBundle();
    const auto bundleExecutable = bundle / "Contents" / "MacOS" / "Example";
    // Resolves the folder but not the file, so it still works once a case has deleted the file.
    const auto here = [](const fs::path& file) { return fs::canonical(file.parent_path()) / file.filename(); };
    // The file that covers a path there: a program covering another, or a bundle's main executable of the
    // same team; the bundle's own executable covering a plain program; a covering file deleted since.
    const auto doomed = program("doomed", TestIdentity{TestKey::development, "com.example.tool", "TEAMEXAMPLE"});
    const struct {
        fs::path file;
        fs::path covered;
        fs::path path;
        bool deleteFile;
    } cases[] = {
        {tool, plain, here(tool), false},
        {tool, bundleExecutable, here(tool), false},
        {bundleExecutable, plain, fs::canonical(bundle), false},
        {doomed, bundleExecutable, here(doomed), true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.file.string() + " over " + testCase.covered.string());
        // The child runs `file` shown at `covered`'s path in a namespace of its own; its code must
        // still be found where `file` lies in this one.
        auto child = testing::runCovering(testCase.file, testCase.covered, {"30"});
        // Deleted only after the child has started, so the code is still named by where the file
        // lay.
        if (testCase.deleteFile) {
            fs::remove(testCase.file);
        }
        const auto code = Code::guestWithAuditToken(*AuditToken::forProcess(child.pid()));
        ASSERT_TRUE(code);
        EXPECT_EQ(code->path().value, testCase.path);
        const auto information = code->signingInformation();
        ASSERT_TRUE(information);
        EXPECT_EQ(information->mainExecutable, here(testCase.file));
    }

    // A folder of programs shown at another place there, as a sandbox shows an application's.
    {
        const auto shown = root.path() / "app";
        fs::create_directories(shown);
        // The child sees tool's folder at `shown` and runs `plain` from there; the answer must be
        // plain's path here.
        auto child = testing::runFromCoveringFolder(tool.parent_path(), shown, "plain", {"30"});
        const auto code = Code::guestWithAuditToken(*AuditToken::forProcess(child.pid()));
        ASSERT_TRUE(code);
        EXPECT_EQ(code->path().value, here(plain));
    }

    // A file that no path here names is known by its signature alone.
    const auto folder = root.path() / "private";
    fs::create_directories(folder);
    // The file lies on a file system that only the child's namespace has, so no path here names
    // it.
    auto child = testing::runFromPrivateFileSystem(tool, folder, {"30"});
    const auto token = *AuditToken::forProcess(child.pid());
    const auto code = Code::guestWithAuditToken(token);
    ASSERT_TRUE(code);
    // There is no path and no static code, yet validity and the verified identifier still come
    // from the running file's signature.
    EXPECT_EQ(code->path().status, Status::codeNotLocated);
    EXPECT_EQ(code->staticCode().status, Status::codeNotLocated);
    EXPECT_EQ(code->checkValidity(ValidityFlags::none), Status::success);
    const auto information = code->signingInformation();
    ASSERT_TRUE(information);
    EXPECT_FALSE(information->mainExecutable.has_value());
    EXPECT_EQ(information->verifiedIdentifier(), "com.example.tool");
}

TEST_F(ProcessTest, PeerRequirementIsCheckedAgainstThePinnedProcess) {
    // ledger asks for the anchor and the team; rules also asks for an identifier, which only the
    // application and the two strangers carry.
    const std::string ledger = "anchor apple generic and certificate leaf[subject.OU] = \"Q4MZ8KT1VR\"";
    const std::string rules = ledger + " and identifier \"com.tovesmark.halvern\"";
    Child extension(program("extension", TestIdentity{TestKey::development, "com.tovesmark.halvern.Proxy",
                                                      testing::projectTeam}),
                    {"30"});
    Child application(program("application", TestIdentity{TestKey::development, "com.tovesmark.halvern",
                                                          testing::projectTeam}),
                      {"30"});
    Child stranger(program("stranger", TestIdentity{TestKey::otherDeveloper, "com.tovesmark.halvern",
                                                    testing::otherDeveloperTeam}),
                   {"30"});
    Child adHoc(program("ad-hoc", TestIdentity::adHoc("com.tovesmark.halvern")), {"30"});

    EXPECT_TRUE(processSatisfiesRequirement(extension.pid(), extension.pidfd(), ledger));
    EXPECT_FALSE(processSatisfiesRequirement(extension.pid(), extension.pidfd(), rules));
    EXPECT_TRUE(processSatisfiesRequirement(application.pid(), application.pidfd(), rules));
    // A pidfd of -1 is accepted and still gives a match.
    EXPECT_TRUE(processSatisfiesRequirement(application.pid(), -1, rules));
    EXPECT_FALSE(processSatisfiesRequirement(stranger.pid(), stranger.pidfd(), ledger));
    // The ad hoc copy passes on its identifier alone but fails any anchor clause.
    EXPECT_FALSE(processSatisfiesRequirement(adHoc.pid(), adHoc.pidfd(),
                                             "identifier \"com.tovesmark.halvern\" and "
                                             "anchor apple generic"));
    EXPECT_TRUE(
        processSatisfiesRequirement(adHoc.pid(), adHoc.pidfd(), "identifier \"com.tovesmark.halvern\""));

    // A requirement that does not parse is no match; neither is a pidfd of another process.
    EXPECT_FALSE(
        processSatisfiesRequirement(application.pid(), application.pidfd(), "anchor apple generic and"));
    // The application's pid with the extension's pidfd: the mismatched pair is refused, even
    // though the requirement fits the pid.
    EXPECT_FALSE(processSatisfiesRequirement(application.pid(), extension.pidfd(), rules));
    EXPECT_FALSE(processSatisfiesRequirement(0, -1, ledger));
    EXPECT_FALSE(processSatisfiesRequirement(-1, -1, ledger));

    // Once the process has gone its pidfd pins nothing.
    const auto pid = application.pid();
    application.stop();
    EXPECT_FALSE(processSatisfiesRequirement(pid, application.pidfd(), rules));
}

// A peer is judged by the same rules wherever its program lies: its code is its own file's whatever the volume
// (a btrfs subvolume's files are named by the subvolume's device in stat, by the file system's in the kernel's
// mappings). On a file system a process serves (FUSE) its signature is trusted for nothing: the server may show
// a reader other bytes than the kernel runs.
TEST(PeerOnEveryVolume, SatisfiesItsRequirementFromEachKindOfVolume) {
    // Needs root, and a private mount namespace so the volumes' mounts stay in a namespace of this
    // test's own.
    if (::geteuid() != 0 || !testing::enterPrivateMountNamespace()) {
        GTEST_SKIP() << "mounting file systems needs root";
    }
    testing::TemporaryRoot root;
    testing::TestSigning signing{root};
    const std::string requirement = "anchor apple generic and identifier \"com.tovesmark.halvern\"";
    const auto application = signing.signedCopy(
        testing::sleepingProgram(), root.path() / "application",
        testing::TestIdentity{testing::TestKey::development, "com.tovesmark.halvern", testing::projectTeam});
    // The callback puts a copy of the signed program into each volume's folder.
    testing::TestFileSystems volumes(root.path() / "volumes", [&](const std::filesystem::path& folder) {
        std::filesystem::copy_file(application, folder / "application");
    });
    // Kinds of volume this machine cannot make are printed and left out rather than failing the
    // test.
    for (const auto& missing : volumes.missing()) {
        std::cout << "left out: " << missing << "\n";
    }
    for (const auto& volume : volumes.volumes()) {
        Child peer(volume.folder / "application", {"30"});
        // Every volume except the FUSE one must satisfy the requirement.
        EXPECT_EQ(processSatisfiesRequirement(peer.pid(), peer.pidfd(), requirement), volume.name != "fuse")
            << volume.name;
    }
}

// How a peer that passed changes while it keeps its pid: it runs a copy of the shell (the one it ran, an unsigned
// one or one signed as another program), with or without a library that only its user could have put there.
struct PeerChange {
    const char* name;
    const char* next; // "signed", "unsigned" or "other"
    // When true, the next program starts with a library preloaded that a user other than root
    // owns.
    bool withLibraryNotRoots;
    bool stillSatisfies;
};

// Only running the very same signed shell, with nothing preloaded, keeps the requirement met.
const PeerChange peerChanges[] = {
    {"RunsItsProgramAgain", "signed", false, true},
    {"RunsAnUnsignedProgram", "unsigned", false, false},
    {"RunsAProgramSignedAsAnother", "other", false, false},
    {"RunsItsProgramWithALibraryNotRoots", "signed", true, false},
};

// gtest prints a parameter through PrintTo; this shows the case's name instead of its bytes.
void PrintTo(const PeerChange& change, std::ostream* out) {
    *out << change.name;
}

std::string processFile(pid_t pid, const char* name) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/" + name);
    // Reads the whole file; a file that cannot be opened gives an empty string.
    return std::string{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Waits (boundedly) until the process runs another command line and waits in a read of its input.
void waitForNextProgramReading(pid_t pid, const std::string& commandBefore) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // A /proc/<pid>/syscall line that starts with "0 0x0 " means syscall 0 with first argument
        // 0, which on x86-64 is a read of descriptor 0, so the program waits for input. The
        // changed command line tells the new program from the old one.
        if (processFile(pid, "cmdline") != commandBefore && processFile(pid, "syscall").starts_with("0 0x0 ")) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the process did not run the next program";
}

class PeerChangeTest : public SignedProgramTest, public ::testing::WithParamInterface<PeerChange> {};

TEST_P(PeerChangeTest, IsCheckedAgainAndNotPassedOnItsEarlierCheck) {
    const auto& change = GetParam();
    const std::string requirement = "identifier \"com.example.shell\" and anchor apple generic";
    const auto shell = signing.signedCopy(
        "/bin/sh", root.path() / "bin" / "shell",
        TestIdentity{TestKey::development, "com.example.shell", testing::projectTeam});
    // Three copies of /bin/sh: the one the child starts as, an unsigned one, and one signed under
    // another identifier.
    const std::map<std::string, fs::path> programs{
        {"signed", shell},
        {"unsigned", root.path() / "bin" / "unsigned"},
        {"other", signing.signedCopy("/bin/sh", root.path() / "bin" / "other",
                                     TestIdentity{TestKey::development, "com.example.other",
                                                  testing::projectTeam})},
    };
    fs::copy_file("/bin/sh", programs.at("unsigned"));
    std::string preload;
    if (change.withLibraryNotRoots) {
        const auto library = root.path() / "lib" / "libextra.so";
        fs::create_directories(library.parent_path());
        // Any real library will do here; what matters is that nobody, not root, owns the copy
        // afterwards.
        fs::copy_file("/lib/x86_64-linux-gnu/libm.so.6", library);
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        ASSERT_EQ(::chown(library.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        preload = "export LD_PRELOAD=" + library.string() + "; ";
    }
    // The shell waits for a line, then execs the next program, which waits on a read of its own,
    // so both states can be checked while the process is still.
    Child child(shell, {"-c", "read line; " + preload + "exec " + programs.at(change.next).string() +
                                  " -c 'read line'"},
                true);
    // An empty string never equals a running shell's command line, so this waits only for the
    // first read.
    waitForNextProgramReading(child.pid(), "");
    const auto commandBefore = processFile(child.pid(), "cmdline");
    // Checked twice as it is: the second time on what the first found.
    ASSERT_EQ(checkPeerProcess(child.pid(), child.pidfd(), requirement), PeerCheck::satisfies);
    ASSERT_EQ(checkPeerProcess(child.pid(), child.pidfd(), requirement), PeerCheck::satisfies);

    child.write("go\n");
    waitForNextProgramReading(child.pid(), commandBefore);
    // Same pid and the same pidfd, so only the program the process now runs decides.
    EXPECT_EQ(checkPeerProcess(child.pid(), child.pidfd(), requirement),
              change.stillSatisfies ? PeerCheck::satisfies : PeerCheck::fails);
}

// Each instance is named by its case, as the names in peerChanges read.
INSTANTIATE_TEST_SUITE_P(Peers, PeerChangeTest, ::testing::ValuesIn(peerChanges),
                         [](const ::testing::TestParamInfo<PeerChange>& info) { return info.param.name; });

// Holds a check after its first step (the look at the process and its user namespace) until released.
struct FirstStepHold {
    // Static, so pause can be handed over as a plain function and still reach the same state from
    // the checking thread.
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool holding = false;  // behind mutex
    static inline bool released = false; // behind mutex

    // Called after each step, but blocks only after the process step: it announces holding, then
    // waits until release.
    static void pause(pid_t, PeerCheckStep passed) {
        if (passed != PeerCheckStep::process) {
            return;
        }
        std::unique_lock lock(mutex);
        holding = true;
        changed.notify_all();
        // The predicate covers spurious wakeups and a release that came before the wait.
        changed.wait(lock, [] { return released; });
    }
    static bool isHolding() {
        std::lock_guard lock(mutex);
        return holding;
    }
    // released is never reset, so once it is set, later pauses pass straight through.
    static void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

class ProgramNamedWhileChecked : public SignedProgramTest {};

// A process of this user namespace passes the first look, then enters a user namespace of its own and there
// has the kernel name a signed program's file as its own, with its program's code unmapped and its own in a
// library of root's: no exec, and nothing mapped that its new program's signature would not cover.
TEST_F(ProgramNamedWhileChecked, IsRefusedForTheNamespaceItRunsInAtTheEnd) {
    if (::geteuid() != 0 || !testing::canMakeMountNamespaces()) {
        GTEST_SKIP() << "a library only root can have put in place needs root, and the swap a user namespace";
    }
    const auto signedProgram =
        program("signed", TestIdentity{TestKey::development, "com.example.signed", testing::projectTeam});
    const auto library = root.path() / "lib" / "libswap.so";
    fs::create_directories(library.parent_path());
    fs::copy_file(HALVERN_CODESIGN_TEST_SWAP, library);
    // env sets the preload and names the signed program in a variable, then runs sleep; the
    // library acts on the `swap` line written later.
    Child child("/usr/bin/env",
                {"LD_PRELOAD=" + library.string(), "HALVERN_SWAP_WHEN_TOLD=" + signedProgram.string(),
                 "/usr/bin/sleep", "300"},
                true);
    // Waits until the process blocks reading descriptor 0, that is, until it is ready to be told.
    waitForNextProgramReading(child.pid(), "");

    // Installed before the check starts, so the check's first step is caught.
    setPeerCheckPause(&FirstStepHold::pause);
    auto examined =
        std::async(std::launch::async, [&] { return examinePeerProcess(child.pid(), child.pidfd()); });
    // Releases the check on every way out, including an ASSERT's early return; without this, the
    // future's destructor would wait forever on a check that is still held.
    const struct Released {
        ~Released() {
            FirstStepHold::release();
            setPeerCheckPause(nullptr);
        }
    } released;
    ASSERT_TRUE(testing::eventually(&FirstStepHold::isHolding, 60)) << "the check began";
    child.write("swap\n");
    const auto running = "/proc/" + std::to_string(child.pid()) + "/exe";
    ASSERT_TRUE(testing::eventually(
        [&] {
            std::error_code error;
            return fs::read_symlink(running, error) == signedProgram;
        },
        60))
        << "the kernel names the signed program";
    // The check is let go only after the kernel names the signed program, so its later steps see
    // the swapped process.
    FirstStepHold::release();
    const auto found = examined.get();
    EXPECT_EQ(found.outcome, PeerCheck::fails);
    // The refusal must come from the user namespace the process runs in at the end, not from the
    // signature of the file it names.
    EXPECT_EQ(found.refusal, PeerRefusal::otherUserNamespace);
}

} // namespace
} // namespace halvern::codesign
