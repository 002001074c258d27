/*
 * Tests how the app decides whether filtering is really enforced. The first two tests use real
 * state under a temporary root: a saved filter configuration, the extension's record in the group
 * suite, a listening socket, an anonymous executable mapping and a forked tracer. They read it
 * through the monitor's system sources and through OwnStanding. The rest feed hand-built
 * OwnStanding and FilterEnforcement values, or stub Sources lambdas, to pin the refusal order, the
 * localized warnings and when the monitor signals. Warning checks switch the shared L10n language
 * and leave it on English afterwards.
 */
#include "app/coordination/enforcement/FilterEnforcementMonitor.h"
#include "app/coordination/enforcement/OwnStanding.h"
#include "app/localization/L10n.h"
#include "app/platform/test-support/QtTestSupport.h"
#include "platform/defaults/Defaults.h"
#include "platform/netfilter/FilterConfiguration.h"
#include "platform/paths/Paths.h"
#include "shared/records/ExtensionFilterStatus.h"
#include "tests/support/TemporaryRoot.h"

#include <QSignalSpy>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvern {
namespace {

// A listening socket where the helper's ledger service would be.
class Listener {
public:
    // Creates the parent folders, then binds and listens on a Unix stream socket at the path, so a
    // connect there succeeds until the destructor runs. A failed bind or listen is only reported
    // through EXPECT_EQ; construction carries on.
    explicit Listener(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // strncpy copies at most the size of sun_path minus one byte, so the last byte of the
        // zeroed address stays a terminator.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(descriptor, 4), 0);
    }
    // Closing stops the listening, but the socket file stays on disk; the check after the block
    // relies on helperRunning telling that apart.
    ~Listener() { ::close(descriptor); }

private:
    int descriptor = -1;
};

// What each part of this machine tells, under a temporary root: the filter configuration, the
// extension's record in the group suite, the helper's socket.
TEST(FilterEnforcement, EachPartIsSeenAsItReallyIs) {
    // All three sources are expected false under the fresh root: no configuration saved, no record
    // in the suite and no socket.
    testing::TemporaryRoot root;
    const auto suite = defaults::Defaults::suite(paths::applicationGroupIdentifier);
    ASSERT_TRUE(suite);
    // The same sources object is asked again after each write below, so each call reads the
    // current state and nothing is cached from construction.
    const auto sources = FilterEnforcementMonitor::systemSources(suite);
    EXPECT_FALSE(sources.filterConfigured());
    EXPECT_FALSE(sources.extensionFiltering());
    EXPECT_FALSE(sources.helperRunning());

    netfilter::FilterConfiguration configuration;
    configuration.filterDataProviderBundleIdentifier = "com.tovesmark.halvern.Proxy";
    configuration.enabled = true;
    // Saving once enabled and once disabled shows that filterConfigured follows the enabled flag,
    // not merely whether a configuration is saved.
    ASSERT_TRUE(netfilter::saveFilterConfiguration(configuration));
    EXPECT_TRUE(sources.filterConfigured());
    configuration.enabled = false;
    ASSERT_TRUE(netfilter::saveFilterConfiguration(configuration));
    EXPECT_FALSE(sources.filterConfigured());

    // This process plays the extension, which writes the suite as the suite's owner.
    const auto store = [&](bool filtering, std::int64_t startShift) {
        // The record describes this process; startShift is added to its start time so the stored
        // identity can be made to name the same pid with a different start.
        auto status = ExtensionFilterStatus::ofThisProcess(filtering, 1000);
        status->process.startTime += startShift;
        const auto text = json::encode(*status);
        ASSERT_TRUE(
            suite->set(defaults::Data(text->begin(), text->end()), ExtensionFilterStatus::defaultsKey));
    };
    store(true, 0);
    EXPECT_TRUE(sources.extensionFiltering());
    store(false, 0);
    EXPECT_FALSE(sources.extensionFiltering());
    // A record left by an earlier process with the same pid.
    store(true, 1);
    EXPECT_FALSE(sources.extensionFiltering());
    // A lone '{' cannot be decoded; an unreadable record must count as not filtering rather than
    // as filtering.
    ASSERT_TRUE(suite->set(defaults::Data{'{'}, ExtensionFilterStatus::defaultsKey));
    EXPECT_FALSE(sources.extensionFiltering());

    {
        // The listener exists only inside this block, so helperRunning is checked once with a
        // socket that accepts connections and once after it is closed.
        Listener helper(paths::serviceSocket("group.com.tovesmark.halvern.trafficbridge"));
        EXPECT_TRUE(sources.helperRunning());
    }
    EXPECT_FALSE(sources.helperRunning()) << "a socket nobody listens on";

    // Executable memory that no file backs, as a just-in-time compiler maps it: the helper would refuse this
    // process from then on, and the app tells it so. (This test program is not signed as the app: that
    // refusal comes after the look at its code.)
    using Reason = HelperRefusal::Reason;
    // Reduces the optional refusal to its reason so it compares directly with a Reason, giving
    // nullopt when the helper would serve this process.
    const auto reason = [&] {
        const auto refusal = sources.refusal();
        return refusal ? std::optional(refusal->reason) : std::nullopt;
    };
    // With no generated code, the first failing check is the signature, because this test binary
    // is not signed as the app.
    EXPECT_EQ(reason(), Reason::signature);
    // 65536 bytes mapped readable, writable and executable with no file behind them, like a region
    // a just-in-time compiler makes.
    void* generated =
        ::mmap(nullptr, 65536, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(generated, MAP_FAILED);
    // The code check precedes the signature check, so the reason moves to code as soon as the
    // mapping exists, read afresh on this call.
    EXPECT_EQ(reason(), Reason::code);
    ::munmap(generated, 65536);
    // After munmap the region is gone and the reason returns to signature, so no earlier reading
    // is kept between calls.
    EXPECT_EQ(reason(), Reason::signature);
}

// A tracer attached to the app (a debugger, strace): the helper refuses it while it is there, and the app
// tells so.
TEST(FilterEnforcement, ATracedAppKnowsItIsRefused) {
    testing::TemporaryRoot root;
    // This must hold first; otherwise traced being true later would prove nothing about the forked
    // tracer.
    EXPECT_FALSE(OwnStanding::ofThisProcess().traced);
    // The tracer sends one byte on ready to say whether it attached. It then waits on done until
    // the parent closes its end, which keeps the trace alive while the standing is read.
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const pid_t app = ::getpid();
    // The child attaches to its parent, whose pid is taken before the fork because getpid in the
    // child would give the child's own pid.
    const pid_t tracer = ::fork();
    ASSERT_GE(tracer, 0);
    if (tracer == 0) {
        // Only what is safe after a fork of a process with threads.
        ::close(ready[0]);
        ::close(done[1]);
        // PTRACE_SEIZE attaches without stopping the app, so the parent keeps running and can
        // inspect itself. A refused attach, as where the system limits ptrace, is sent as 0 rather
        // than ending the test.
        const char attached = ::ptrace(PTRACE_SEIZE, app, nullptr, nullptr) == 0 ? 1 : 0;
        (void)::write(ready[1], &attached, 1);
        // The read returns when the parent closes done's write end. _exit then leaves without
        // running the exit handlers and test teardown copied from the parent.
        char go = 0;
        (void)::read(done[0], &go, 1);
        _exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char attached = 0;
    // Blocks until the tracer has tried to attach, so the standing below is taken with the trace
    // in place when it succeeded.
    EXPECT_EQ(::read(ready[0], &attached, 1), 1);
    const auto standing = OwnStanding::ofThisProcess();
    ::close(done[1]); // the tracer ends, and with it the trace
    int status = 0;
    // Reaping the tracer makes sure the trace is over before the final check expects traced to be
    // false again.
    EXPECT_EQ(::waitpid(tracer, &status, 0), tracer);
    ::close(ready[0]);
    // The skip comes only after the child is reaped and the descriptors are closed, so nothing is
    // left behind when tracing is not allowed here.
    if (attached == 0) {
        GTEST_SKIP() << "this process may not be traced here";
    }
    // traced alone is enough for a refusal, with no need for servedByAnotherUser.
    EXPECT_TRUE(standing.traced);
    ASSERT_TRUE(standing.refusal());
    EXPECT_EQ(standing.refusal()->reason, HelperRefusal::Reason::traced);
    EXPECT_FALSE(OwnStanding::ofThisProcess().traced);
}

// What the helper refuses a process for, in its order: the first that fails is the one told.
TEST(FilterEnforcement, TheRefusalIsTheFirstCheckTheAppFails) {
    using Reason = HelperRefusal::Reason;
    // The starting point for each case: a helper of another user with every check passing. Group
    // and user are set so that refusals naming them can be compared as a whole.
    const auto served = [] {
        OwnStanding standing;
        standing.servedByAnotherUser = true;
        standing.group = "halvern";
        standing.user = "alice";
        return standing;
    };
    // Most cases break two checks, and the expected refusal is the earlier of the two. Together
    // they pin user namespace before tracing, start before program, program before code, code
    // before signature, and all of these before group membership.
    const struct {
        const char* what;
        std::function<void(OwnStanding&)> arrange;
        std::optional<HelperRefusal> refusal;
    } cases[] = {
        {"nothing amiss", [](OwnStanding&) {}, std::nullopt},
        {"a user namespace, and traced",
         [](OwnStanding& s) {
             s.initialUserNamespace = false;
             s.traced = true;
         },
         HelperRefusal{Reason::userNamespace, {}, {}}},
        {"traced, and not in the group",
         [](OwnStanding& s) {
             s.traced = true;
             s.membership = GroupMembership::notListed;
         },
         HelperRefusal{Reason::traced, {}, {}}},
        {"traceable by its user", [](OwnStanding& s) { s.traceableByItsUser = true; },
         HelperRefusal{Reason::traced, {}, {}}},
        {"started without its group, its program replaced",
         [](OwnStanding& s) {
             s.startedAsInstalled = false;
             s.programInPlace = false;
         },
         HelperRefusal{Reason::start, {}, {}}},
        {"its program replaced, code generated",
         [](OwnStanding& s) {
             s.programInPlace = false;
             s.runsOnlySignedCode = false;
         },
         HelperRefusal{Reason::program, {}, {}}},
        {"connecting without its group", [](OwnStanding& s) { s.connectsWithProgramGroup = false; },
         HelperRefusal{Reason::connectingGroup, {}, {}}},
        {"code generated, not signed",
         [](OwnStanding& s) {
             s.runsOnlySignedCode = false;
             s.signedAsTheApp = false;
         },
         HelperRefusal{Reason::code, {}, {}}},
        {"not signed, not in the group",
         [](OwnStanding& s) {
             s.signedAsTheApp = false;
             s.membership = GroupMembership::notListed;
         },
         HelperRefusal{Reason::signature, {}, {}}},
        {"added to the group after logging in",
         [](OwnStanding& s) { s.membership = GroupMembership::notApplied; },
         HelperRefusal{Reason::groupNotApplied, "halvern", "alice"}},
        {"not in the group", [](OwnStanding& s) { s.membership = GroupMembership::notListed; },
         HelperRefusal{Reason::notInGroup, "halvern", "alice"}},
    };
    // Each case starts from a fresh copy, so the fields one case breaks do not carry into the
    // next.
    for (const auto& test : cases) {
        auto standing = served();
        test.arrange(standing);
        EXPECT_EQ(standing.refusal(), test.refusal) << test.what;
    }
    // A helper of the app's own user asks only for what it asks of every peer.
    OwnStanding own;
    own.traceableByItsUser = true;
    own.startedAsInstalled = false;
    own.connectsWithProgramGroup = false;
    own.membership = GroupMembership::notListed;
    EXPECT_EQ(own.refusal(), std::nullopt);
    // The program being in place is still required, so this alone gives the program refusal.
    own.programInPlace = false;
    EXPECT_EQ(own.refusal(), (HelperRefusal{Reason::program, {}, {}}));
}

// What the panel, the status item and the settings say, in both languages, whichever part does not run. The
// refused app comes first, with why and what mends it.
TEST(FilterEnforcement, EachWarningSaysWhatDoesNotRunAndWhatToDo) {
    using Reason = HelperRefusal::Reason;
    const auto refused = [](Reason reason) { return HelperRefusal{reason, {}, {}}; };
    // The four flags and the optional refusal fill FilterEnforcement in its declared order. An
    // all-false value gives no warning, so the first flag gates the others. A refusal is told even
    // when the second flag is false, and the membership refusals also come before the other flags.
    const struct {
        FilterEnforcement enforcement;
        const char* english;
        const char* russian;
    } cases[] = {
        {{true, true, true, true, std::nullopt}, "", ""},
        {{false, false, false, false, std::nullopt}, "", ""},
        {{true, false, false, false, std::nullopt},
         "The network filter is turned off: nothing is blocked or counted.",
         "Сетевой фильтр выключен: ничего не блокируется и не учитывается."},
        {{true, true, false, true, std::nullopt},
         "The network filter is not running: nothing is blocked or counted.",
         "Сетевой фильтр не работает: ничего не блокируется и не учитывается."},
        {{true, true, true, false, std::nullopt},
         "The traffic service is not running: rule changes are not applied and traffic is not counted.",
         "Служба учёта трафика не работает: изменения правил не применяются, трафик не учитывается."},
        {{true, false, true, true, refused(Reason::code)},
         "The traffic service refuses this running Halvern (code that no signature covers was found in it): "
         "rule changes are not applied and traffic is not shown. Quit Halvern and open it again.",
         "Служба учёта трафика не принимает запущенный Halvern (в нём найден код, не покрытый подписью): "
         "изменения правил не применяются, трафик не показывается. Закройте Halvern и откройте его снова."},
        {{true, true, true, true, refused(Reason::userNamespace)},
         "The traffic service refuses this running Halvern (it was started in a user namespace of its own): "
         "rule changes are not applied and traffic is not shown. Quit Halvern and open it from the desktop.",
         "Служба учёта трафика не принимает запущенный Halvern (он запущен в собственном пространстве имён "
         "пользователей): изменения правил не применяются, трафик не показывается. Закройте Halvern и откройте "
         "его с рабочего стола."},
        {{true, true, true, true, refused(Reason::traced)},
         "The traffic service refuses this running Halvern (a debugger or another tracer is attached to it, "
         "or could be): rule changes are not applied and traffic is not shown. Quit Halvern and open it "
         "again without a debugger.",
         "Служба учёта трафика не принимает запущенный Halvern (к нему подключён отладчик или другая "
         "программа трассировки либо может быть подключена): изменения правил не применяются, трафик не "
         "показывается. Закройте Halvern и откройте его снова без отладчика."},
        {{true, true, true, true, refused(Reason::start)},
         "The traffic service refuses this running Halvern (it was not started as an installed Halvern is, "
         "with its program’s group): rule changes are not applied and traffic is not shown. Quit Halvern and "
         "open it from the desktop.",
         "Служба учёта трафика не принимает запущенный Halvern (он запущен не так, как запускается "
         "установленный Halvern, — без группы своей программы): изменения правил не применяются, трафик не "
         "показывается. Закройте Halvern и откройте его с рабочего стола."},
        {{true, true, true, true, refused(Reason::program)},
         "The traffic service refuses this running Halvern (its program was replaced or deleted, or lies "
         "where others than root can change it): rule changes are not applied and traffic is not shown. Quit "
         "Halvern and open it again; if this stays, reinstall Halvern.",
         "Служба учёта трафика не принимает запущенный Halvern (его программа заменена или удалена либо "
         "лежит там, где её может изменить не только root): изменения правил не применяются, трафик не "
         "показывается. Закройте Halvern и откройте его снова; если это не поможет, переустановите Halvern."},
        {{true, true, true, true, refused(Reason::connectingGroup)},
         "The traffic service refuses this running Halvern (it connects without its program’s group): rule "
         "changes are not applied and traffic is not shown. Quit Halvern and open it again.",
         "Служба учёта трафика не принимает запущенный Halvern (он подключается без группы своей программы): "
         "изменения правил не применяются, трафик не показывается. Закройте Halvern и откройте его снова."},
        {{true, true, true, true, refused(Reason::signature)},
         "The traffic service refuses this running Halvern (its program is not validly signed as Halvern): "
         "rule changes are not applied and traffic is not shown. Reinstall Halvern.",
         "Служба учёта трафика не принимает запущенный Halvern (его программа не подписана как Halvern): "
         "изменения правил не применяются, трафик не показывается. Переустановите Halvern."},
        // The new user's: the filter's files cannot be read either, but only logging in again mends it.
        {{true, false, false, true, HelperRefusal{Reason::groupNotApplied, "halvern", "alice"}},
         "You were added to the group “halvern” after you logged in, so the traffic service does not serve "
         "Halvern yet: rule changes are not applied and traffic is not shown. Log out and log in again.",
         "Вас добавили в группу «halvern» уже после входа в систему, поэтому служба учёта трафика пока не "
         "обслуживает Halvern: изменения правил не применяются, трафик не показывается. Выйдите из системы и "
         "войдите снова."},
        {{true, false, false, true, HelperRefusal{Reason::notInGroup, "halvern", "alice"}},
         "Your user is not in the group “halvern”, so the traffic service does not serve Halvern: rule "
         "changes are not applied and traffic is not shown. Once an administrator has added you, log out and "
         "log in again: sudo adduser alice halvern",
         "Вашего пользователя нет в группе «halvern», поэтому служба учёта трафика не обслуживает Halvern: "
         "изменения правил не применяются, трафик не показывается. Когда администратор добавит вас, выйдите "
         "из системы и войдите снова: sudo adduser alice halvern"},
    };
    for (const auto& test : cases) {
        // isEnforced is expected to be true exactly when the English warning is empty, so each
        // case with a warning must also count as not enforced.
        EXPECT_EQ(test.enforcement.isEnforced(), std::string(test.english).empty()) << test.english;
        // warning() follows the language set on the shared state at call time, so one value yields
        // both texts. English is set last to leave the state as other tests expect.
        L10n::State::shared().setLanguage(HalvernLanguage::russian);
        EXPECT_EQ(test.enforcement.warning(), test.russian);
        L10n::State::shared().setLanguage(HalvernLanguage::english);
        EXPECT_EQ(test.enforcement.warning(), test.english);
    }
}

TEST(FilterEnforcement, TheMonitorTellsEachChangeOnce) {
    // Atomic because the stub reads it while the test writes it, possibly from another thread.
    std::atomic<bool> filtering = true;
    FilterEnforcementMonitor::Sources sources;
    sources.filterConfigured = [] { return true; };
    sources.extensionFiltering = [&] { return filtering.load(); };
    sources.helperRunning = [] { return true; };
    FilterEnforcementMonitor monitor(sources);
    QSignalSpy changes(&monitor, &FilterEnforcementMonitor::enforcementChanged);
    // Before start nothing has been looked at, and the monitor assumes enforcement rather than
    // warning.
    EXPECT_TRUE(monitor.enforcement().isEnforced()) << "nothing seen yet";

    monitor.start();
    // The first look after start is signalled even though its result equals the initial value.
    ASSERT_TRUE(testing::processEventsUntil([&] { return changes.count() == 1; }));
    EXPECT_TRUE(monitor.enforcement().isEnforced());
    EXPECT_TRUE(monitor.enforcement().warning().empty());

    monitor.check();
    // A predicate that never holds just pumps events for 0.1 s, giving a late duplicate signal
    // time to arrive before the count is checked.
    testing::processEventsUntil([] { return false; }, 0.1);
    EXPECT_EQ(changes.count(), 1) << "the same again tells nothing";

    filtering = false;
    // Only a changed result gives a second signal; the warning then reflects the extension not
    // filtering while the filter is configured.
    monitor.check();
    ASSERT_TRUE(testing::processEventsUntil([&] { return changes.count() == 2; }));
    EXPECT_FALSE(monitor.enforcement().isEnforced());
    L10n::State::shared().setLanguage(HalvernLanguage::russian);
    EXPECT_EQ(monitor.enforcement().warning(),
              "Сетевой фильтр не работает: ничего не блокируется и не учитывается.");
    L10n::State::shared().setLanguage(HalvernLanguage::english);
    EXPECT_EQ(monitor.enforcement().warning(),
              "The network filter is not running: nothing is blocked or counted.");
}

// The refusal the app stands to get reaches the monitor's next look, and with it the panel: asked while the
// helper takes connections (a helper that does not run refuses nothing).
TEST(FilterEnforcement, TheMonitorTellsTheHelpersRefusalWithItsReason) {
    std::atomic<bool> running = true;
    std::atomic<bool> traced = false;
    // Counts calls to the refusal source, so the test can see when the monitor skips asking.
    std::atomic<int> asked = 0;
    FilterEnforcementMonitor::Sources sources;
    sources.filterConfigured = [] { return true; };
    sources.extensionFiltering = [] { return true; };
    sources.helperRunning = [&] { return running.load(); };
    sources.refusal = [&]() -> std::optional<HelperRefusal> {
        ++asked;
        // Reads the atomic flag on every call, so the next look sees a change made between checks.
        return traced ? std::optional(HelperRefusal{HelperRefusal::Reason::traced, {}, {}}) : std::nullopt;
    };
    FilterEnforcementMonitor monitor(sources);
    QSignalSpy changes(&monitor, &FilterEnforcementMonitor::enforcementChanged);
    monitor.start();
    ASSERT_TRUE(testing::processEventsUntil([&] { return changes.count() == 1; }));
    EXPECT_TRUE(monitor.enforcement().isEnforced());

    traced = true;
    monitor.check();
    ASSERT_TRUE(testing::processEventsUntil([&] { return changes.count() == 2; }));
    EXPECT_FALSE(monitor.enforcement().isEnforced());
    // The monitor keeps the refusal itself, and its warning is the refusal's own warning text.
    EXPECT_EQ(monitor.enforcement().refusal, (HelperRefusal{HelperRefusal::Reason::traced, {}, {}}));
    EXPECT_EQ(monitor.enforcement().warning(),
              (HelperRefusal{HelperRefusal::Reason::traced, {}, {}}).warning());

    // With the helper down, the monitor must neither ask for a refusal, which leaves asked
    // unchanged, nor keep the earlier one; the warning becomes the one for a helper that is not
    // running.
    running = false;
    const int before = asked;
    monitor.check();
    ASSERT_TRUE(testing::processEventsUntil([&] { return changes.count() == 3; }));
    EXPECT_FALSE(monitor.enforcement().refusal);
    EXPECT_EQ(asked, before);
    EXPECT_EQ(monitor.enforcement().warning(),
              "The traffic service is not running: rule changes are not applied and traffic is not counted.");
}

} // namespace
} // namespace halvern
