#include "platform/netfilter/kernel/SourceTokens.h"

#include "platform/netfilter/kernel/ProcessStarts.h"

#include "platform/codesign/Code.h"
#include "platform/files/FileIdentity.h"

#include <chrono>
#include <fcntl.h>
#include <csignal>
#include <fstream>
#include <grp.h>
#include <iostream>
#include <map>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace halvern::netfilter::kernel {
namespace {

// A running `sleep`, as the kernel would have recorded it acting; or, through a shell, started as the shell,
// which execs sleep once told to; or a sleeping perl that has made itself a session of its own since its
// exec.
class Sleeper {
public:
    enum Start { direct, throughShell, ownSession };

    explicit Sleeper(Start how = direct) {
        int lines[2] = {-1, -1};
        if (how == throughShell && ::pipe(lines) != 0) {
            return;
        }
        pid = ::fork();
        if (pid == 0) {
            if (how == throughShell) {
                ::dup2(lines[0], STDIN_FILENO);
                ::execl("/bin/sh", "sh", "-c", "read line; exec /bin/sleep 30", nullptr);
            } else if (how == ownSession) {
                ::execl("/usr/bin/perl", "perl", "-MPOSIX", "-e", "POSIX::setsid(); sleep 30", nullptr);
            }
            ::execl("/bin/sleep", "sleep", "30", nullptr);
            ::_exit(127);
        }
        if (how == throughShell) {
            ::close(lines[0]);
            shell = lines[1];
            waitUntilRunning("/bin/sh");
            return;
        }
        if (how == ownSession) {
            waitUntilRunning("/usr/bin/perl");
            for (int attempt = 0; attempt < 500 && session() != pid; ++attempt) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return;
        }
        waitUntilRunning("/bin/sleep");
    }

    // Its session, as /proc/<pid>/stat shows it now.
    pid_t session() const {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string state;
        pid_t parent = 0;
        pid_t group = 0;
        pid_t session = 0;
        fields >> state >> parent >> group >> session;
        return session;
    }

    // The shell goes on to exec sleep.
    void execSleep() {
        [[maybe_unused]] const auto written = ::write(shell, "\n", 1);
        ::close(shell);
        waitUntilRunning("/bin/sleep");
    }

    void waitUntilRunning(const char* program) {
        struct stat wanted {};
        ::stat(program, &wanted);
        for (int attempt = 0; attempt < 500; ++attempt) {
            struct stat running {};
            if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) == 0 && running.st_ino == wanted.st_ino &&
                running.st_dev == wanted.st_dev) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~Sleeper() { stop(); }

    void stop() {
        if (pid <= 0) {
            return;
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

    SenderProcess recorded() const {
        SenderProcess process;
        process.pid = pid;
        process.tid = pid;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        for (int number = 3; number <= 22 && fields >> field; ++number) {
        }
        process.startTime = std::stoull(field) * (1'000'000'000ULL / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)));
        struct stat running {};
        ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running);
        process.exeDevice = running.st_dev;
        process.exeInode = running.st_ino;
        process.uid = ::getuid();
        return process;
    }

    pid_t pid = -1;
    int shell = -1;
};

TEST(SourceTokens, NameTheProcessOnlyWhileItIsTheInstanceTheKernelSawAct) {
    Sleeper sleeper;
    const SenderProcess seen = sleeper.recorded();
    EXPECT_TRUE(sourceTokensOf(seen).process) << "the process that acted";
    // The file it ran goes with the tokens, whole: a token names it by inode number alone.
    EXPECT_EQ(sourceTokensOf(seen).executable, (codesign::ExecutableFile{seen.exeDevice, seen.exeInode}));
    EXPECT_EQ(sourceTokensOf(sleeper.pid).executable, (codesign::ExecutableFile{seen.exeDevice, seen.exeInode}))
        << "found holding a socket";

    SenderProcess reused = seen;
    reused.startTime += 1'000'000'000; // its pid now names a process started later
    SenderProcess otherProgram = seen;
    otherProgram.exeInode += 1; // it has exec'd another program since
    SenderProcess kernelThread = seen;
    kernelThread.exeInode = 0;
    for (const auto& [name, process] : {std::pair{"a reused pid", reused}, std::pair{"another program", otherProgram},
                                        std::pair{"no executable", kernelThread}}) {
        const SourceTokens tokens = sourceTokensOf(process);
        EXPECT_FALSE(tokens.process) << name;
        EXPECT_FALSE(tokens.application) << name;
    }
}

// What the kernel records of the sleeper's exec, as its /proc shows it.
ProcessStart startOf(const Sleeper& sleeper) {
    const SenderProcess seen = sleeper.recorded();
    const auto token = codesign::AuditToken::forProcess(sleeper.pid);
    ProcessStart start;
    start.pid = sleeper.pid;
    start.startTime = seen.startTime;
    start.file = {seen.exeDevice, seen.exeInode};
    if (token) {
        start.loginUid = token->auditUserId();
        start.uid = token->realUserId();
        start.effectiveUid = token->effectiveUserId();
        start.gid = token->realGroupId();
        start.effectiveGid = token->effectiveGroupId();
        start.session = token->auditSessionId();
    }
    return start;
}

// The tokens are read once for the instance that acted (or made of the kernel's record of its exec, when told of
// it) and stand for it after it has gone; any other instance, program or user under the same pid is read afresh,
// and names nothing unless the live process is it.
TEST(CachedProcessTokens, KeepTheTokensOfTheInstanceTheKernelSawAct) {
    struct Case {
        const char* name;
        bool toldOfStart;
        bool endedFirst;
        bool keptAfterExit;
    };
    for (const Case& test : {Case{"read at its first flow", false, false, true},
                             Case{"made of its exec's record", true, false, true},
                             Case{"told of its exec once it had ended: nothing to read ahead", true, true, false}}) {
        CachedProcessTokens cache;
        Sleeper sleeper;
        const SenderProcess seen = sleeper.recorded();
        const SourceTokens live = sourceTokensOf(seen);
        ASSERT_TRUE(live.process) << test.name;
        const ProcessStart start = startOf(sleeper);
        if (test.endedFirst) {
            sleeper.stop();
        }
        if (test.toldOfStart) {
            EXPECT_EQ(cache.processStarted(start).process.has_value(), !test.endedFirst) << test.name;
        } else {
            EXPECT_EQ(cache.tokensOf(seen).process, live.process) << test.name;
        }
        sleeper.stop();
        EXPECT_EQ(cache.tokensOf(seen).process.has_value(), test.keptAfterExit) << test.name;
        if (test.keptAfterExit) {
            EXPECT_EQ(cache.tokensOf(seen).process, live.process) << test.name;
        }

        SenderProcess reused = seen;
        reused.startTime += 1'000'000'000;
        SenderProcess otherProgram = seen;
        otherProgram.exeInode += 1;
        SenderProcess otherUser = seen;
        otherUser.uid += 1;
        for (const auto& [name, process] : {std::pair{"a reused pid", reused}, std::pair{"another program", otherProgram},
                                            std::pair{"another user", otherUser}}) {
            EXPECT_FALSE(cache.tokensOf(process).process) << test.name << ", " << name;
        }
    }
}

// The table stays within its capacity however many instances come, and what goes first is what was used least
// lately: a busy process keeps its entry while many others come and go. An instance that is not kept reads as
// nothing here, its pid's /proc naming another start.
TEST(CachedProcessTokens, KeepTheMostRecentlyUsedInstancesWithinTheCapacity) {
    const auto instance = [](std::uint64_t index) {
        ProcessStart start;
        start.pid = ::getpid(); // alive, as a start's notice must be; its start and file are made up
        start.startTime = (index + 1) * 1'000'000'000ULL;
        start.file = {1, 1'000'000 + index};
        start.uid = ::getuid();
        return start;
    };
    const auto sender = [](const ProcessStart& start) {
        SenderProcess process;
        process.pid = start.pid;
        process.tid = start.pid;
        process.startTime = start.startTime;
        process.exeDevice = start.file.device;
        process.exeInode = start.file.inode;
        process.uid = start.uid;
        return process;
    };
    CachedProcessTokens cache;
    constexpr std::size_t capacity = CachedProcessTokens::capacity;
    for (std::uint64_t index = 0; index < capacity; ++index) {
        ASSERT_TRUE(cache.processStarted(instance(index)).process);
    }
    EXPECT_TRUE(cache.tokensOf(sender(instance(0))).process) << "the oldest, used now";
    for (std::uint64_t index = capacity; index < capacity + capacity / 2; ++index) {
        cache.processStarted(instance(index));
        EXPECT_LE(cache.size(), capacity);
    }
    EXPECT_EQ(cache.size(), capacity);
    const auto kept = cache.tokensOf(sender(instance(0)));
    ASSERT_TRUE(kept.process) << "used lately: kept";
    EXPECT_EQ(kept.process, kept.application);
    EXPECT_EQ(kept.executable, instance(0).file);
    EXPECT_FALSE(cache.tokensOf(sender(instance(1))).process) << "used least lately: gone";
    EXPECT_TRUE(cache.tokensOf(sender(instance(capacity + capacity / 2 - 1))).process) << "the newest";
}

// A process read at its exec that execs another program before it acts is judged by what it runs then.
TEST(CachedProcessTokens, AProgramExecdAfterTheReadIsReadAgain) {
    CachedProcessTokens cache;
    Sleeper sleeper(Sleeper::throughShell);
    cache.processStarted(startOf(sleeper)); // as the shell
    sleeper.execSleep();
    const SenderProcess seen = sleeper.recorded();
    const auto live = sourceTokensOf(seen);
    ASSERT_TRUE(live.process);
    EXPECT_EQ(cache.tokensOf(seen).process, live.process);
}

// A sender the kernel recorded at its exec is known by that record, its /proc left unread: what the process
// changed since (here, its session) shows only in what /proc would read.
TEST(CachedProcessTokens, KnowASenderTheKernelRecordedByTheRecordAlone) {
    std::string refused;
    const auto cookie = networkNamespaceCookie();
    const auto starts = cookie ? ProcessStarts::attach(*cookie, refused) : nullptr;
    if (!starts) {
        GTEST_SKIP() << "the kernel takes no BPF programs here: " << refused;
    }
    Sleeper sleeper(Sleeper::ownSession);
    ASSERT_EQ(sleeper.session(), sleeper.pid);
    std::optional<ProcessStart> recorded;
    for (int attempt = 0; attempt < 500 && !recorded; ++attempt) {
        recorded = starts->startOf(sleeper.pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(recorded ? 0 : 2));
    }
    ASSERT_TRUE(recorded);
    SenderProcess sender = sleeper.recorded();
    sender.startTime = recorded->startTime;
    const auto record = recorded->token().bytes();
    const auto live = sourceTokensOf(sender);
    ASSERT_TRUE(live.process);
    ASSERT_NE(*live.process, std::vector<std::uint8_t>(record.begin(), record.end()))
        << "/proc shows the new session";

    CachedProcessTokens cache;
    cache.useProcessStarts(starts.get());
    EXPECT_EQ(cache.tokensOf(sender).process, std::vector<std::uint8_t>(record.begin(), record.end()));
}

// The kernel records every exec of the namespace, waking nobody: a sender that has gone is known by its record (its
// token, and its program opened by the path it was exec'd by), and only the start of a program expected to send
// is told.
TEST(ProcessStarts, RecordEveryExecAndTellOnlyOfProgramsExpectedToSend) {
    std::string refused;
    const auto cookie = networkNamespaceCookie();
    const auto starts = cookie ? ProcessStarts::attach(*cookie, refused) : nullptr;
    if (!starts) {
        GTEST_SKIP() << "the kernel takes no BPF programs here: " << refused;
    }
    Sleeper unexpected;
    const auto live = codesign::AuditToken::forProcess(unexpected.pid);
    // The exec is recorded before the program's first instruction, which may be after its file shows in /proc.
    std::optional<ProcessStart> recorded;
    for (int attempt = 0; attempt < 500 && !recorded; ++attempt) {
        recorded = starts->startOf(unexpected.pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(recorded ? 0 : 2));
    }
    ASSERT_TRUE(live && recorded);
    EXPECT_EQ(recorded->token(), *live) << "the token the process's /proc gives";
    EXPECT_EQ(recorded->path, std::filesystem::path("/bin/sleep"));
    const auto sleep = files::identityAt(AT_FDCWD, "/bin/sleep");
    EXPECT_EQ(recorded->file, sleep);

    // A sender that has gone: its tokens from the record, its program from the path the kernel recorded.
    CachedProcessTokens cache;
    cache.useProcessStarts(starts.get());
    SenderProcess sender = unexpected.recorded();
    sender.startTime = recorded->startTime;
    unexpected.stop();
    const auto bytes = live->bytes();
    EXPECT_EQ(cache.tokensOf(sender).process, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    {
        const auto source = codesign::installRecordedProgramSource(
            [&](const codesign::AuditToken& token, const files::FileIdentity& runs) {
                return starts->recordedProgram(token, runs);
            });
        const auto code = codesign::Code::heldGuestWithAuditToken(*live, recorded->file);
        ASSERT_TRUE(code) << static_cast<int>(code.status);
        EXPECT_EQ(code->path().value, std::filesystem::canonical("/bin/sleep"));
        SenderProcess other = sender;
        other.exeInode += 1;
        EXPECT_FALSE(cache.tokensOf(other).process) << "another program than the one recorded";
        const files::FileIdentity sameNumber{sleep->device + 1, sleep->inode};
        EXPECT_FALSE(codesign::Code::heldGuestWithAuditToken(*live, sameNumber))
            << "another file system's file with that inode number";
    }

    // Once a process of the program has sent, its next start is told; the one before was not.
    starts->expect(*sleep);
    Sleeper expected;
    bool heard = false;
    for (int round = 0; round < 200 && !heard; ++round) {
        pollfd ready{starts->fd(), POLLIN, 0};
        ::poll(&ready, 1, 50);
        starts->receive([&](const ProcessStart& started) {
            EXPECT_NE(started.pid, sender.pid) << "a start before the program was expected";
            if (started.pid == expected.pid) {
                heard = true;
                EXPECT_EQ(started.token(), codesign::AuditToken::forProcess(expected.pid)) << "told as recorded";
                EXPECT_EQ(started.file, *sleep);
            }
        });
    }
    EXPECT_TRUE(heard);
}

// Each user is told of its expected programs' starts within its budget, and each class of users within the
// class's: one user's storm leaves another class's notices, and its own class's budget beyond its share, alone.
TEST(ProcessStarts, TellEachUserOfStartsWithinItsBudget) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "starts as other users need root";
    }
    // In a network namespace of this thread's own, whose processes are the test's alone.
    std::thread([] {
        std::string refused;
        const bool isolated = ::unshare(CLONE_NEWNET) == 0;
        const auto cookie = isolated ? networkNamespaceCookie() : std::nullopt;
        // 3 notices a user, 4 a class, in one window as long as the test.
        const auto starts = cookie ? ProcessStarts::attach(*cookie, refused, {3, 4, 63}) : nullptr;
        if (!starts) {
            std::cout << "skipped: no network namespace of the test's own, or no BPF here: " << refused << "\n";
            return;
        }
        const auto program = files::identityAt(AT_FDCWD, "/bin/true");
        ASSERT_TRUE(program);
        starts->expect(*program);
        std::map<pid_t, uid_t> started;
        const auto start = [&](uid_t user) {
            const pid_t child = ::fork();
            if (child == 0) {
                if (::setgroups(0, nullptr) == 0 && ::setgid(user) == 0 && ::setuid(user) == 0) {
                    ::execl("/bin/true", "true", nullptr);
                }
                ::_exit(127);
            }
            EXPECT_GT(child, 0);
            ::waitpid(child, nullptr, 0);
            started[child] = user;
            return child;
        };
        const uid_t person = 2001;
        const uid_t otherPerson = 2002;
        const uid_t other = 70000;
        for (const auto& [user, times] : {std::pair{person, 6}, std::pair{otherPerson, 6}, std::pair{uid_t{0}, 2},
                                          std::pair{other, 1}}) {
            for (int time = 0; time < times; ++time) {
                start(user);
            }
        }
        // The notices come in the order of the starts: once the last one's is heard, every earlier one has been.
        const pid_t sentinel = start(0);
        std::map<uid_t, int> told;
        bool heardLast = false;
        for (int round = 0; round < 400 && !heardLast; ++round) {
            pollfd ready{starts->fd(), POLLIN, 0};
            ::poll(&ready, 1, 50);
            starts->receive([&](const ProcessStart& notice) {
                const auto found = started.find(notice.pid);
                ASSERT_NE(found, started.end()) << "a start of the test's";
                EXPECT_EQ(notice.uid, found->second);
                ++told[notice.uid];
                heardLast = heardLast || notice.pid == sentinel;
            });
        }
        EXPECT_TRUE(heardLast);
        EXPECT_EQ(told[person], 3) << "a user's starts beyond its budget are not told";
        EXPECT_EQ(told[otherPerson], 1) << "nor beyond its class's";
        EXPECT_EQ(told[0], 3) << "another class's are";
        EXPECT_EQ(told[other], 1);
    }).join();
}

} // namespace
} // namespace halvern::netfilter::kernel
