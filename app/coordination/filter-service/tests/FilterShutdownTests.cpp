// The emergency exit: what the terminal is told, and, on an installation, that nothing changes unless an
// administrator approved it (polkit mocked on a private bus that plays the system bus, with a stand-in for pkexec
// that runs this build's root program; it writes root's files, so that part needs root, as in CI).
#include "app/coordination/filter-service/FilterShutdown.h"

#include "app/localization/tests/LanguageFixture.h"
#include "app/platform/main-thread/MainThread.h"
#include "app/platform/test-support/QtTestSupport.h"
#include "platform/defaults/ProtectedDefaults.h"
#include "platform/launch/InstallationUnits.h"
#include "platform/launch/tests/ServiceManagerMocks.h"
#include "platform/netfilter/FilterConfiguration.h"
#include "platform/paths/Paths.h"
#include "shared/recovery/FilterTurnedOff.h"
#include "tests/support/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace halvern {
namespace {

namespace fs = std::filesystem;
using Kind = FilterShutdownOutcome::Kind;

// Each outcome must give exactly these two sentences, one per language. The declined and no-agent
// cases end with the root program's sudo command and the failed case with the systemctl stop
// command. Only the failed case puts its reason verbatim after the colon. The last case has no
// command, so its sentence stops after the reason.
TEST(FilterShutdown, TheTerminalIsToldWhatWasDoneOrWhyNotAndWhatToRunInBothLanguages) {
    const std::string command = "sudo /usr/libexec/halvern/halvern-disable-network-filter";
    const std::string stop = "sudo systemctl stop com.tovesmark.halvern.Proxy.service";
    const struct {
        FilterShutdownOutcome outcome;
        const char* english;
        const char* russian;
    } cases[] = {
        {{Kind::turnedOff, {}, {}, {}},
         "Halvern’s network filter is turned off: nothing is blocked or counted until you turn traffic control on "
         "again in Halvern. Your rules and traffic history are kept.",
         "Сетевой фильтр Halvern выключен: ничего не блокируется и не учитывается, пока вы снова не включите контроль "
         "трафика в Halvern. Правила и история трафика сохранены."},
        {{Kind::notSetUp, {}, {}, {}},
         "Halvern’s network filter is not set up: there was nothing to turn off.",
         "Сетевой фильтр Halvern не настроен: выключать было нечего."},
        {{Kind::turnedOffPartly, {}, {}, "The filter was turned off, but the shared block list could not be emptied."},
         "Halvern’s network filter is turned off, but not all that goes with it could be stored; the system log says "
         "what.",
         "Сетевой фильтр Halvern выключен, но сохранить всё, что к этому относится, не удалось; подробности — в "
         "системном журнале."},
        {{Kind::declined, {}, command, "the administrator's approval was not given"},
         "Halvern’s network filter was not turned off: the administrator’s approval was not given. Nothing was "
         "changed. An administrator can turn it off with: sudo /usr/libexec/halvern/halvern-disable-network-filter",
         "Сетевой фильтр Halvern не выключен: администратор не дал разрешения. Ничего не изменено. Администратор "
         "может выключить его командой: sudo /usr/libexec/halvern/halvern-disable-network-filter"},
        {{Kind::noAgent, {}, command, {}},
         "Halvern’s network filter was not turned off: no authentication agent is running to ask for an "
         "administrator’s approval. Nothing was changed. An administrator can turn it off with: sudo "
         "/usr/libexec/halvern/halvern-disable-network-filter",
         "Сетевой фильтр Halvern не выключен: не запущен агент аутентификации, который мог бы запросить разрешение "
         "администратора. Ничего не изменено. Администратор может выключить его командой: sudo "
         "/usr/libexec/halvern/halvern-disable-network-filter"},
        {{Kind::failed, "The system log says why.", stop, {}},
         "Halvern’s network filter could not be turned off: The system log says why. An administrator can stop the "
         "filter with: sudo systemctl stop com.tovesmark.halvern.Proxy.service",
         "Не удалось выключить сетевой фильтр Halvern: Причина — в системном журнале. Администратор может остановить "
         "фильтр командой: sudo systemctl stop com.tovesmark.halvern.Proxy.service"},
        // A development build's: the configuration is the developer's own, and there is no one else to ask.
        {{Kind::failed, "The filter configuration could not be saved.", {}, {}},
         "Halvern’s network filter could not be turned off: The filter configuration could not be saved.",
         "Не удалось выключить сетевой фильтр Halvern: Не удалось сохранить конфигурацию фильтра."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.english);
        {
            // The English scope closes at the end of this block, before the Russian one opens, so
            // each expectation runs under exactly one language.
            testing::ScopedLanguage language(HalvernLanguage::english);
            EXPECT_EQ(terminalSentence(c.outcome), c.english);
        }
        testing::ScopedLanguage language(HalvernLanguage::russian);
        // The reason is a sentence of its own, told in the interface language where it was made.
        auto outcome = c.outcome;
        outcome.reason = L10n::text(outcome.reason);
        EXPECT_EQ(terminalSentence(outcome), c.russian);
    }
}

// The enabled configuration that SetUp writes. Tests that expect no change compare the file byte
// for byte against this string, so any rewrite of it, even one with the same meaning, fails them.
constexpr const char* halvernOn =
    R"({"filterDataProviderBundleIdentifier":"com.tovesmark.halvern.Proxy","filterSockets":true,)"
    R"("filterPackets":false,"vendorConfiguration":{},"localizedDescription":"Halvern Traffic Control",)"
    R"("grade":"firewall","enabled":true})";

// Reads the whole file as text, so callers can compare it exactly with halvernOn.
std::string contents(const fs::path& file) {
    std::ifstream stream(file);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Sets up an installation inside a temporary root as it is before the emergency exit: traffic
// control stored on for user 0, a shared block list with one entry, and an enabled filter
// configuration. Each test then runs the approved shutdown through the polkit mocks.
class ApprovedFilterShutdown : public ::testing::Test {
protected:
    void SetUp() override {
        // The root program writes files owned by root, so without an effective user id of 0 every
        // test of this fixture is skipped.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the root program writes root's files";
        }
        // Mode 0755 lets any user read and enter the temporary root, not only its owner.
        fs::permissions(root.path(), fs::perms(0755));
        // pkexec's child has this process's own environment: it must name the temporary root, never the machine's.
        for (const auto& [name, value] : paths::currentLocations()->variables()) {
            environment.push_back(std::make_unique<testing::ScopedEnvironment>(name, value));
        }
        // The user's traffic control stored on (the stand-in for pkexec names this process's user, root), a
        // shared block list, and the filter's configuration, on.
        ASSERT_TRUE(defaults::protection::makeStandard(0, {{recovery::filterEnabledKey, true}}));
        // One entry, "com.a", so a successful shutdown can be seen emptying the list and a refused
        // one leaving it as it was.
        ASSERT_TRUE(group().set(defaults::Array{defaults::Value("com.a")}, recovery::sharedBlockedIdentifiersKey));
        fs::create_directories(paths::filterConfigurationFile().parent_path());
        // Creates the configuration's folder first, because the ofstream would fail on a missing
        // folder.
        std::ofstream(paths::filterConfigurationFile()) << halvernOn;
    }

    // Opens a fresh Defaults on the group suite file on every call, so each check reads the store
    // again after the root program has run.
    defaults::Defaults group() { return defaults::Defaults(defaults::Defaults::groupSuiteFile(), true); }
    // The stored traffic-control flag of user 0. It stays empty if the key was never stored.
    std::optional<bool> trafficControl() {
        return defaults::Defaults(defaults::protection::standardFile(0), true).boolean(recovery::filterEnabledKey);
    }

    // Starts the shutdown and pumps main-thread events for up to 120 until the callback gives an
    // outcome. The callback must arrive on the main thread. If it never comes, a default outcome
    // is returned, and the failed wait has already been reported.
    FilterShutdownOutcome shutDown(launch::Elevation elevation,
                                   launch::TerminalPrompt prompt = launch::TerminalPrompt::allowed) {
        std::optional<FilterShutdownOutcome> outcome;
        shutDownFilterWithApproval(std::move(elevation), prompt, [&](FilterShutdownOutcome given) {
            EXPECT_TRUE(app::MainThread::isCurrent());
            outcome = std::move(given);
        });
        EXPECT_TRUE(testing::processEventsUntil([&] { return outcome.has_value(); }, 120));
        return outcome.value_or(FilterShutdownOutcome{});
    }

    testing::TemporaryRoot root;
    std::vector<std::unique_ptr<testing::ScopedEnvironment>> environment;
    testing::ServiceManagerMocks mocks;
};

TEST_F(ApprovedFilterShutdown, TurnsTheFilterOffOnceAnAdministratorApproves) {
    // A full run with approval: the outcome is turnedOff, the configuration is disabled, the
    // stored flag is false and the shared list is empty.
    const auto outcome = shutDown(testing::ServiceManagerMocks::filterShutdownElevation());
    EXPECT_EQ(outcome.kind, Kind::turnedOff) << outcome.detail;
    EXPECT_FALSE(netfilter::loadFilterConfiguration()->enabled);
    EXPECT_EQ(trafficControl(), false);
    EXPECT_EQ(group().array(recovery::sharedBlockedIdentifiersKey), defaults::Array{});
    // polkit was asked, with the user's interaction, for the emergency exit's own action, which the dialog showed.
    EXPECT_EQ(mocks.polkitChecks(),
              std::vector<std::string>{std::string(launch::filterShutdownAction) + " true unix-process"});
    EXPECT_EQ(mocks.dialogs(), 1u);

    // Once more: nothing of Halvern's is on any more, and the approval was asked for again.
    std::filesystem::remove(paths::filterConfigurationFile());
    EXPECT_EQ(shutDown(testing::ServiceManagerMocks::filterShutdownElevation()).kind, Kind::notSetUp);
    EXPECT_EQ(mocks.dialogs(), 2u);
}

// Declined, not authorised, or no one to ask: the root program never runs, nothing is changed, and the outcome
// says which, with the command an administrator runs instead.
TEST_F(ApprovedFilterShutdown, ChangesNothingWithoutTheApproval) {
    // The root program's path, from which each case's expected "sudo <program>" command is built.
    const auto program = testing::ServiceManagerMocks::filterShutdownElevation().program;
    const struct {
        const char* name;
        std::function<void()> arrange;
        launch::TerminalPrompt prompt;
        std::optional<fs::path> elevator;
        Kind kind;
        std::string command;
    } cases[] = {
        {"the user dismisses the dialog", [&] { mocks.userAnswers(false); }, launch::TerminalPrompt::allowed, {},
         Kind::declined, "sudo " + program.string()},
        {"the policy does not authorise it", [&] { mocks.setPolicy(launch::filterShutdownAction, "no"); },
         launch::TerminalPrompt::allowed, {}, Kind::declined, "sudo " + program.string()},
        {"no agent, and no terminal to ask on", [&] { mocks.setAgent(false); }, launch::TerminalPrompt::allowed, {},
         Kind::noAgent, "sudo " + program.string()},
        {"no agent of the desktop", [&] { mocks.setAgent(false); }, launch::TerminalPrompt::never, {}, Kind::noAgent,
         "sudo " + program.string()},
        {"no pkexec", [] {}, launch::TerminalPrompt::allowed, root.path() / "no-pkexec", Kind::noAgent,
         "sudo " + program.string()},
    };
    // Each case first restores an authorising policy, a running agent and a user who approves,
    // then arrange changes exactly one of them, so nothing carries over from the previous case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mocks.setPolicy(launch::filterShutdownAction, "auth_admin");
        mocks.setAgent(true);
        mocks.userAnswers(true);
        c.arrange();
        auto elevation = testing::ServiceManagerMocks::filterShutdownElevation();
        // Only the case that sets an elevator replaces the default one from the mocks.
        if (c.elevator) {
            elevation.elevator = *c.elevator;
        }
        const auto outcome = shutDown(elevation, c.prompt);
        EXPECT_EQ(outcome.kind, c.kind) << outcome.detail;
        EXPECT_EQ(outcome.administratorCommand, c.command);
        EXPECT_FALSE(outcome.succeeded());
        // Nothing changed: the configuration is byte-identical, traffic control is still stored
        // on, and the shared list still holds "com.a".
        EXPECT_EQ(contents(paths::filterConfigurationFile()), halvernOn);
        EXPECT_EQ(trafficControl(), true);
        EXPECT_EQ(group().array(recovery::sharedBlockedIdentifiersKey), defaults::Array{defaults::Value("com.a")});
    }
}

// What the root program's exit statuses and pkexec's answers come to.
TEST(FilterShutdown, TheRootProgramsRunIsAnOutcome) {
    // No process runs here. outcomeOf only maps a recorded ElevatedRun, with this elevation
    // supplying the paths for the commands.
    const launch::Elevation elevation{"/usr/bin/pkexec", "/usr/libexec/halvern/halvern-disable-network-filter"};
    using Run = launch::ElevatedRun;
    const struct {
        Run run;
        Kind kind;
        std::string command;
    } cases[] = {
        {{Run::Kind::ran, recovery::shutdownstatus::turnedOff, "turned off\n"}, Kind::turnedOff, ""},
        {{Run::Kind::ran, recovery::shutdownstatus::notSetUp, "not set up\n"}, Kind::notSetUp, ""},
        {{Run::Kind::ran, recovery::shutdownstatus::turnedOffPartly, "but\n"}, Kind::turnedOffPartly, ""},
        {{Run::Kind::ran, recovery::shutdownstatus::failed, "cannot be read\n"}, Kind::failed,
         "sudo systemctl stop com.tovesmark.halvern.Proxy.service"},
        {{Run::Kind::ran, -1, ""}, Kind::failed, "sudo systemctl stop com.tovesmark.halvern.Proxy.service"},
        {{Run::Kind::refused, 126, "Request dismissed\n"}, Kind::declined,
         "sudo /usr/libexec/halvern/halvern-disable-network-filter"},
        {{Run::Kind::noAgent, 127, "No authentication agent found.\n"}, Kind::noAgent,
         "sudo /usr/libexec/halvern/halvern-disable-network-filter"},
        {{Run::Kind::failed, 127, "Refusing to render service to dead parents.\n"}, Kind::failed,
         "sudo systemctl stop com.tovesmark.halvern.Proxy.service"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run.output);
        const auto outcome = outcomeOf(c.run, elevation);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.administratorCommand, c.command);
        // For every failed case the reason is the same translated sentence, and the detail
        // contains the run's last output line, e.g. the one from "cannot be read\n".
        if (c.kind == Kind::failed) {
            EXPECT_EQ(outcome.reason, L10n::text("The system log says why."));
            EXPECT_NE(outcome.detail.find(c.run.lastLine()), std::string::npos);
        }
    }
}

} // namespace
} // namespace halvern
