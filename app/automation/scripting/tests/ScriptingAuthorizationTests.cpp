#include "app/automation/scripting/BusConnectionOwner.h"
#include "app/automation/scripting/CommandInterpreters.h"
#include "app/automation/scripting/ScriptingAuthorization.h"
#include "app/platform/private-bus/PrivateBus.h"
#include "app/platform/test-support/QtTestSupport.h"
#include "platform/codesign/detail/DynamicLoaders.h"
#include "platform/defaults/Defaults.h"
#include "tests/support/Eventually.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/Signing.h"
#include "tests/support/TestFileSystems.h"

#include <QDBusConnectionInterface>

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace halvern {
namespace {

using testing::processEventsUntil;

// Answers as the test says, when the test says.
class RecordingAsker : public ScriptingConsentAsker {
public:
    void ask(const ScriptingQuestion& question, std::function<void(std::optional<bool>)> answer) override {
        asked.push_back(question);
        pending = std::move(answer);
    }
    void respond(std::optional<bool> answer) {
        auto call = std::move(pending);
        pending = nullptr;
        call(answer);
    }

    std::vector<ScriptingQuestion> asked;
    std::function<void(std::optional<bool>)> pending;
};

class ScriptingAuthorizationTest : public ::testing::Test {
protected:
    // A call as the service receives it from `sender` (a received message's service() is its sender).
    static QDBusMessage callFrom(const QString& sender) {
        return QDBusMessage::createMethodCall(sender, "/com/tovesmark/halvern/Automation",
                                              "com.tovesmark.halvern.Automation1", "ResumeAutomation");
    }
    // The caller is the test program itself.
    QDBusMessage callFromHere() { return callFrom(caller.baseService()); }

    // The decisions of `calls` calls, once all have come.
    std::vector<bool> authorize(int calls, const std::function<void()>& meanwhile = {}) {
        std::vector<bool> decisions;
        for (int i = 0; i < calls; ++i) {
            authorization.authorize(callFromHere(), service, [&](bool allowed) { decisions.push_back(allowed); });
        }
        if (meanwhile) {
            EXPECT_TRUE(processEventsUntil([&] { return asker.pending != nullptr; }));
            meanwhile();
        }
        EXPECT_TRUE(processEventsUntil([&] { return int(decisions.size()) == calls; }));
        return decisions;
    }

    testing::TemporaryRoot root;
    testing::PrivateBus bus;
    QDBusConnection service = bus.connect();
    QDBusConnection caller = bus.connect();
    std::shared_ptr<defaults::Defaults> defaults = std::make_shared<defaults::Defaults>(root.path() / "defaults.sqlite", false);
    RecordingAsker asker;
    ScriptingAuthorization authorization{ScriptingConsentStore(defaults), asker};
    std::string ownIdentity = ScriptingCaller::pathIdentity(std::filesystem::read_symlink("/proc/self/exe"));
    ScriptingCaller self = ScriptingCaller::ofProcess(::getpid()).value();
};

TEST_F(ScriptingAuthorizationTest, AsksOnceForACallerAndRemembersAnAllow) {
    auto decisions = authorize(2, [&] { asker.respond(true); });
    EXPECT_EQ(decisions, (std::vector<bool>{true, true}));
    ASSERT_EQ(asker.asked.size(), 1u) << "one question for the calls that waited for it";
    ASSERT_TRUE(asker.asked[0].caller);
    EXPECT_EQ(asker.asked[0].caller->identity, ownIdentity);
    EXPECT_EQ(asker.asked[0].caller->name, std::filesystem::read_symlink("/proc/self/exe").filename().string());
    EXPECT_EQ(asker.asked[0].caller->path, std::filesystem::read_symlink("/proc/self/exe"));
    EXPECT_EQ(asker.asked[0].scope, ScriptingQuestion::Scope::program);

    EXPECT_EQ(authorize(1), std::vector<bool>{true});
    EXPECT_EQ(asker.asked.size(), 1u);
    EXPECT_EQ(ScriptingConsentStore(defaults).answer(self), true);
}

TEST_F(ScriptingAuthorizationTest, ARefusalIsRememberedAndAnUnansweredQuestionIsAskedAgain) {
    EXPECT_EQ(authorize(1, [&] { asker.respond(std::nullopt); }), std::vector<bool>{false});
    EXPECT_EQ(ScriptingConsentStore(defaults).answer(self), std::nullopt);

    EXPECT_EQ(authorize(1, [&] { asker.respond(false); }), std::vector<bool>{false});
    EXPECT_EQ(asker.asked.size(), 2u);
    EXPECT_EQ(authorize(1), std::vector<bool>{false});
    EXPECT_EQ(asker.asked.size(), 2u);
}

TEST_F(ScriptingAuthorizationTest, ACallersWaitingCallsAreBounded) {
    const int calls = int(ScriptingAuthorization::maximumWaitingCalls) + 4;
    std::vector<bool> decisions;
    for (int i = 0; i < calls; ++i) {
        authorization.authorize(callFromHere(), service, [&](bool allowed) { decisions.push_back(allowed); });
    }
    // Those beyond the bound are refused at once, while the others wait for the one question.
    ASSERT_TRUE(processEventsUntil([&] { return decisions.size() == 4 && asker.pending != nullptr; }));
    EXPECT_EQ(decisions, std::vector<bool>(4, false));
    asker.respond(true);
    ASSERT_TRUE(processEventsUntil([&] { return int(decisions.size()) == calls; }));
    EXPECT_EQ(std::count(decisions.begin(), decisions.end(), true), int(ScriptingAuthorization::maximumWaitingCalls));
    EXPECT_EQ(asker.asked.size(), 1u);
}

TEST_F(ScriptingAuthorizationTest, ACallerNoLongerOnTheBusIsRefusedWithoutAQuestion) {
    auto call = callFrom(":1.9999");
    std::optional<bool> decision;
    authorization.authorize(call, service, [&](bool allowed) { decision = allowed; });
    ASSERT_TRUE(processEventsUntil([&] { return decision.has_value(); }));
    EXPECT_FALSE(*decision);
    EXPECT_TRUE(asker.asked.empty());
}

// The facts of the file at `path`, as a caller running it carries them.
std::optional<ProgramFile> fileOf(const std::filesystem::path& path) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(file, 0) << path;
    auto facts = ProgramFile::of(file);
    ::close(file);
    return facts;
}

TEST(ScriptingConsentStore, AllowsAProgramKnownByItsPathOnlyAsTheFileAllowed) {
    testing::TemporaryRoot root;
    const auto defaults = std::make_shared<defaults::Defaults>(root.path() / "defaults.sqlite", false);
    const ProgramFile allowedFile{39, 257, 1'700'000'000'000'000'000, "btrfs:6b0f5f3ee1b14d2b9a1c0d57c3a9e412"};
    const ScriptingCaller byPath{ScriptingCaller::pathIdentity("/home/user/bin/mytool"), "mytool",
                                 "/home/user/bin/mytool", false, allowedFile};
    const ScriptingCaller bySignature{ScriptingCaller::signedIdentity("com.example.tool", "ABCDE12345"),
                                      "com.example.tool", "/home/user/bin/signed"};
    const auto withFile = [](ScriptingCaller caller, ProgramFile file) {
        caller.file = file;
        return caller;
    };
    const auto stored = [](std::initializer_list<std::pair<const std::string, defaults::Value>> answer) {
        return defaults::Value(defaults::Dictionary(answer));
    };
    const struct {
        const char* what;
        ScriptingCaller caller;
        std::optional<defaults::Value> stored; // what the store holds for its identity; nothing: remembered here
        std::optional<bool> remembered;        // the answer remembered (when nothing is given as stored)
        std::optional<bool> answer;
    } cases[] = {
        {"the file allowed", byPath, std::nullopt, true, true},
        {"another file put at its path", withFile(byPath, {39, 300, allowedFile.changed, allowedFile.volume}),
         std::nullopt, true, std::nullopt},
        {"the file rewritten in place", withFile(byPath, {39, 257, allowedFile.changed + 1, allowedFile.volume}),
         std::nullopt, true, std::nullopt},
        {"a file of another device with its inode",
         withFile(byPath, {40, 257, allowedFile.changed, allowedFile.volume}), std::nullopt, true, std::nullopt},
        // Its subvolume deleted, another's snapshot made in its place with the deleted one's device number.
        {"a snapshot's copy of another file with its device, inode and change time",
         withFile(byPath, {39, 257, allowedFile.changed, "btrfs:0d3c43a1f0e84f5c8f0e26a7d2b6c901"}), std::nullopt,
         true, std::nullopt},
        {"a file of a volume without snapshots with its device, inode and change time",
         withFile(byPath, {39, 257, allowedFile.changed, ""}), std::nullopt, true, std::nullopt},
        {"a refused path, whatever file lies there", withFile(byPath, {39, 300, 5, ""}), std::nullopt, false,
         false},
        {"a signed program, whatever its file", bySignature, std::nullopt, true, true},
        // Kept before the file's facts were: an allowance says nothing of which file, so it is asked again.
        {"an allowance by path without the file's facts", byPath, defaults::Value(true), std::nullopt,
         std::nullopt},
        {"a refusal by path without the file's facts", byPath, defaults::Value(false), std::nullopt, false},
        {"an allowance with facts missing", byPath, stored({{"allowed", true}, {"device", 39}, {"inode", 257}}),
         std::nullopt, std::nullopt},
        // Kept before the volume was: it may be for a file of another subvolume with the same facts.
        {"an allowance by file without its volume", byPath,
         stored({{"allowed", true}, {"device", 39}, {"inode", 257}, {"changed", allowedFile.changed}}), std::nullopt,
         std::nullopt},
        {"facts of the wrong kind", byPath,
         stored({{"allowed", true}, {"device", "39"}, {"inode", 257}, {"changed", allowedFile.changed},
                 {"volume", allowedFile.volume}}),
         std::nullopt, std::nullopt},
        {"a volume of the wrong kind", byPath,
         stored({{"allowed", true}, {"device", 39}, {"inode", 257}, {"changed", allowedFile.changed}, {"volume", 1}}),
         std::nullopt, std::nullopt},
        {"an allowance by file as this version keeps it", byPath,
         stored({{"allowed", true}, {"device", 39}, {"inode", 257}, {"changed", allowedFile.changed},
                 {"volume", allowedFile.volume}}),
         std::nullopt, true},
        {"never answered", byPath, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& test : cases) {
        ASSERT_TRUE(defaults->removeObject(ScriptingConsentStore::key));
        ScriptingConsentStore store(defaults);
        if (test.stored) {
            ASSERT_TRUE(defaults->set(defaults::Dictionary{{test.caller.identity, *test.stored}},
                                      ScriptingConsentStore::key));
        } else if (test.remembered) {
            // Remembered for the file allowed (or the signature), then asked of this caller.
            ASSERT_TRUE(store.remember(test.caller.file ? byPath : test.caller, *test.remembered));
        }
        EXPECT_EQ(store.answer(test.caller), test.answer) << test.what;
    }
}

TEST(ScriptingCaller, SignedCodeIsKnownByItsIdentifierAndOtherCodeByItsPath) {
    testing::TemporaryRoot root;
    testing::TestSigning signing(root);
    auto signedProgram = signing.signedCopy(testing::sleepingProgram(), root.path() / "bin" / "signed",
                                            {testing::TestKey::development, "com.example.scripter", testing::projectTeam});
    auto adHocProgram = signing.signedCopy(testing::sleepingProgram(), root.path() / "bin" / "adhoc",
                                           testing::TestIdentity::adHoc("com.example.scripter"));
    testing::ChildProcess signedChild(signedProgram, {"60"});
    testing::ChildProcess adHocChild(adHocProgram, {"60"});

    EXPECT_EQ(ScriptingCaller::ofProcess(signedChild.pid()),
              (ScriptingCaller{ScriptingCaller::signedIdentity("com.example.scripter", testing::projectTeam),
                               "com.example.scripter", signedProgram}));
    // An ad hoc signature names itself: it may not take a signed program's identity.
    EXPECT_EQ(ScriptingCaller::ofProcess(adHocChild.pid()),
              (ScriptingCaller{ScriptingCaller::pathIdentity(adHocProgram), "adhoc", adHocProgram, false,
                               fileOf(adHocProgram)}));

    auto gone = adHocChild.pid();
    adHocChild.stop();
    EXPECT_FALSE(ScriptingCaller::ofProcess(gone));
}

TEST(ScriptingCaller, IsTheFileItsProcessRunsNeverALoadersProgramNorAProgramOfAUserNamespaceOfItsOwn) {
    testing::TemporaryRoot root;
    testing::TestSigning signing(root);
    // The program the user allowed, by its path.
    const auto allowed = root.path() / "bin" / "allowed";
    std::filesystem::create_directories(allowed.parent_path());
    std::filesystem::copy_file(testing::sleepingProgram(), allowed);

    // A dynamic loader that runs it, or a signed program: which program the loader runs cannot be told.
    const auto loader = codesign::detail::interpreterOf("/bin/sh");
    ASSERT_TRUE(loader);
    const auto signedProgram = signing.signedCopy(testing::sleepingProgram(), root.path() / "bin" / "signed",
                                                  {testing::TestKey::development, "com.example.scripter",
                                                   testing::projectTeam});
    for (const auto& program : {allowed, signedProgram}) {
        testing::ChildProcess loaded(*loader, {program.string(), "60"});
        EXPECT_FALSE(ScriptingCaller::ofProcess(loaded.pid())) << program;
    }

    // In a user namespace of its own any program can show itself at the allowed program's path (a mount over
    // it) or have the kernel name the allowed program's file as its own: nothing there tells which program
    // runs.
    if (!testing::canMakeMountNamespaces()) {
        GTEST_SKIP() << "this machine lets no one make a user namespace";
    }
    auto covering =
        testing::runCovering("/usr/bin/python3.11", allowed, {"-c", "import time; time.sleep(60)"});
    EXPECT_EQ(ScriptingCaller::ofProcess(covering.pid()), std::nullopt)
        << "a program mounted over the allowed one";
    testing::ChildProcess swapped("/usr/bin/env",
                                  {"LD_PRELOAD=" HALVERN_SWAP_PRELOAD,
                                   "HALVERN_SWAP_PROGRAM=" + allowed.string(), "/usr/bin/sleep", "60"});
    const auto exe = "/proc/" + std::to_string(swapped.pid()) + "/exe";
    ASSERT_TRUE(testing::eventually([&] {
        std::error_code error;
        return std::filesystem::read_symlink(exe, error) == allowed;
    })) << "the kernel names the allowed program";
    EXPECT_EQ(ScriptingCaller::ofProcess(swapped.pid()), std::nullopt)
        << "a program that named the allowed one";
}

// Clones `source` (on the same btrfs volume) into a new executable file at `file`: at once, whatever its size.
bool cloneTo(const std::filesystem::path& source, const std::filesystem::path& file) {
    const int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int to = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    const bool cloned = from >= 0 && to >= 0 && ::ioctl(to, FICLONE, from) == 0;
    ::close(from);
    ::close(to);
    return cloned;
}

// The caller a process running the program is taken for, once it runs it.
std::optional<ScriptingCaller> callerRunning(const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments) {
    testing::ChildProcess running(program, arguments);
    const auto exe = "/proc/" + std::to_string(running.pid()) + "/exe";
    EXPECT_TRUE(testing::eventually([&] {
        std::error_code error;
        return std::filesystem::read_symlink(exe, error) == program;
    }));
    return ScriptingCaller::ofProcess(running.pid());
}

// A program of the user's own on btrfs is allowed; then another lies at its path with the very device, inode and
// change time (and birth time: a snapshot copies the inode). Any user can bring that about: two programs written
// in two fresh subvolumes in one clock tick, the allowed one's subvolume deleted, the other's snapshotted into its
// place, where it takes the deleted one's device number.
TEST(ScriptingConsentStore, AsksAgainForASnapshotPutInTheAllowedProgramsPlace) {
    if (::geteuid() != 0 || !testing::enterPrivateMountNamespace()) {
        GTEST_SKIP() << "mounting a file system needs root";
    }
    testing::TemporaryRoot root;
    testing::BtrfsVolume volume(root.path());
    if (!volume.missing().empty()) {
        GTEST_SKIP() << volume.missing();
    }
    const auto top = volume.folder();
    const auto allowedProgram = top / "sleep";
    const auto otherProgram = top / "tail";
    std::filesystem::copy_file(testing::sleepingProgram(), allowedProgram);
    std::filesystem::copy_file("/usr/bin/tail", otherProgram);
    const auto allowedPath = top / "first" / "mytool";
    ScriptingConsentStore store(std::make_shared<defaults::Defaults>(root.path() / "defaults.sqlite", false));

    // The two files' change times match once both were made in one tick of the clock; the snapshot's device number
    // is the deleted subvolume's unless another mount took it meanwhile. Tried again until both hold.
    std::optional<ScriptingCaller> allowed;
    std::optional<ScriptingCaller> impostor;
    for (int attempt = 0; attempt < 50; ++attempt) {
        allowed.reset();
        impostor.reset();
        volume.deleteSubvolume(top / "first");
        volume.deleteSubvolume(top / "second");
        ASSERT_TRUE(volume.makeSubvolume(top / "first") && volume.makeSubvolume(top / "second"));
        ASSERT_TRUE(cloneTo(allowedProgram, allowedPath) && cloneTo(otherProgram, top / "second" / "mytool"));
        const auto first = fileOf(allowedPath);
        const auto second = fileOf(top / "second" / "mytool");
        ASSERT_TRUE(first && second);
        if (first->changed != second->changed || first->inode != second->inode) {
            continue;
        }
        allowed = callerRunning(allowedPath, {"60"});
        ASSERT_TRUE(volume.deleteSubvolume(top / "first"));
        ASSERT_TRUE(volume.snapshot(top / "second", top / "first"));
        impostor = callerRunning(allowedPath, {"-f", "/dev/null"});
        if (allowed && impostor && impostor->file && allowed->file && impostor->file->device == allowed->file->device) {
            break;
        }
    }
    ASSERT_TRUE(allowed && impostor && allowed->file && impostor->file) << "no two files made in one tick";
    ASSERT_EQ(impostor->identity, allowed->identity);
    ASSERT_EQ(std::tie(impostor->file->device, impostor->file->inode, impostor->file->changed),
              std::tie(allowed->file->device, allowed->file->inode, allowed->file->changed))
        << "the snapshot never took the deleted subvolume's device number";
    EXPECT_NE(impostor->file->volume, allowed->file->volume);

    ASSERT_TRUE(store.remember(*allowed, true));
    EXPECT_EQ(store.answer(*allowed), true);
    EXPECT_EQ(store.answer(*impostor), std::nullopt) << "taken for the program allowed";
}

// A FUSE server, a program of the user, says what its files hold and which inode numbers and times they have: an
// unsigned program there is no program Halvern can name.
TEST(ScriptingCaller, AnUnsignedProgramOnFuseIsNoProgramHalvernCanName) {
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/bindfs") || !std::filesystem::exists("/dev/fuse") ||
        !testing::enterPrivateMountNamespace()) {
        GTEST_SKIP() << "mounting a FUSE file system needs root and bindfs";
    }
    testing::TemporaryRoot root;
    const auto files = root.path() / "files";
    const auto mounted = root.path() / "fuse";
    std::filesystem::create_directories(files);
    std::filesystem::create_directories(mounted);
    std::filesystem::copy_file(testing::sleepingProgram(), files / "mytool");
    testing::ChildProcess server("/usr/bin/bindfs", {"-f", files.string(), mounted.string()});
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(mounted / "mytool"); }));
    EXPECT_EQ(callerRunning(mounted / "mytool", {"60"}), std::nullopt);
    EXPECT_EQ(fileOf(mounted / "mytool"), std::nullopt);
    ::umount2(mounted.c_str(), MNT_DETACH);
    EXPECT_TRUE(server.wait(60)) << "the server ends with its mount";
}

TEST(ScriptingCaller, TheCommandLineToolSpeaksForTheProgramItHoldsAndOnlyThroughItsOwnCode) {
    testing::TemporaryRoot root;
    testing::TestSigning signing(root);
    // A bus that takes the tool's connection and never answers keeps the tool waiting.
    const auto busPath = root.path() / "silent-bus";
    const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, busPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    testing::ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + busPath.string());

    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    testing::ChildProcess tool(testing::buildFolder() / "app/automation/scripting/halvern-ctl", {"list-profiles"});
    ASSERT_TRUE(testing::eventually([&] {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/" + std::to_string(tool.pid()) + "/fd/3", error) ==
               "anon_inode:[pidfd]";
    }));
    EXPECT_EQ(ScriptingCaller::ofProcess(tool.pid()),
              (ScriptingCaller{ScriptingCaller::pathIdentity(self), self.filename().string(), self, false,
                               fileOf(self)}));

    // A program that is signed as the tool but is not it holds no parent: it speaks for no one.
    auto impostor = signing.signedCopy(testing::sleepingProgram(), root.path() / "bin" / "halvern-ctl",
                                       {testing::TestKey::development, "com.tovesmark.halvern.ctl", testing::projectTeam});
    testing::ChildProcess impostorChild(impostor, {"60"});
    EXPECT_FALSE(ScriptingCaller::ofProcess(impostorChild.pid()));
    ::close(silent);
}

TEST(CommandInterpreters, ShellsTheSystemListsAndScriptInterpretersRunOtherProgramsCommands) {
    testing::TemporaryRoot root;
    const auto shells = root.path() / "shells";
    std::ofstream(shells) << "# valid login shells\n/bin/sh\n/usr/bin/bash\n";
    const struct {
        const char* program;
        bool interpreter;
    } cases[] = {
        {"/bin/sh", true},           {"/usr/bin/bash", true},       {"/usr/bin/python3.11", true},
        {"/usr/bin/perl5.36.0", true}, {"/opt/node-18/bin/node18", true}, {"/usr/bin/busybox", true},
        {"/usr/bin/sleep", false},   {"/opt/tools/pythonic", false}, {"/usr/bin/zsh", false},
        // Generic bus clients, and programs that run the program their arguments name.
        {"/usr/bin/gdbus", true},    {"/usr/bin/dbus-send", true},   {"/usr/lib/qt6/bin/qdbus6", true},
        {"/usr/bin/env", true},      {"/usr/bin/setsid", true},      {"/usr/bin/flock", true},
        {"/usr/bin/environment", false},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(isCommandInterpreter(test.program, shells), test.interpreter) << test.program;
    }
}

TEST(BusConnectionOwner, AProcessOwnsTheConnectionsItHoldsSinceItsProgramBegan) {
    const std::set<ino_t> daemon{100, 101, 102};
    const HeldSocket own{1, true, 100};
    const HeldSocket second{2, true, 101};
    const HeldSocket throughExec{3, false, 102};
    const HeldSocket display{4, false, 500};
    const struct {
        const char* what;
        std::vector<HeldSocket> sockets;
        int named;
        bool owns;
    } cases[] = {
        {"its one connection", {own, display}, 1, true},
        {"two connections of its own", {own, second}, 2, true},
        {"a connection kept through an exec", {throughExec}, 1, false},
        {"its own and one kept through an exec", {own, throughExec}, 2, false},
        {"a connection it does not hold (a child it forked before an exec holds it)", {own}, 2, false},
        {"no connection at all", {display}, 1, false},
        {"no connection named", {own}, 0, false},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(ownsItsBusConnections(test.sockets, daemon, test.named), test.owns) << test.what;
    }
}

} // namespace
} // namespace halvern
