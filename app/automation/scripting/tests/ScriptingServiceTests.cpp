/*
 * Runs AutomationScriptingService against a real FirewallCoordinator and AutomationController on a
 * private session bus. The tests drive it either by launching the built halvern-ctl as a separate
 * process or by raw bus calls from a second connection. Before the service starts, the fixture
 * approves both this test program and halvern-ctl in the consent store. Any question that reaches
 * RefusingAsker therefore comes from an unapproved caller and is refused. The ctl helper pumps the
 * Qt event loop while the child runs, because the service replies on this thread. The tests check
 * exit codes, the exact output and error sentences, and the configuration and settings left
 * behind.
 */
#include "app/automation/configuration/AutomationConfiguration.h"
#include "app/automation/controller/AutomationController.h"
#include "app/automation/scripting/AutomationScriptingService.h"
#include "app/platform/settings/Settings.h"
#include "app/catalogue/ApplicationCatalog.h"
#include "app/coordination/coordinator/FirewallCoordinator.h"
#include "app/localization/L10n.h"
#include "app/platform/icons/ApplicationIcons.h"
#include "app/platform/private-bus/PrivateBus.h"
#include "app/platform/test-support/QtTestSupport.h"
#include "app/platform/workspace/FakeWorkspace.h"
#include "platform/defaults/Defaults.h"
#include "platform/xpc/tests/OtherUsers.h"
#include "tests/support/Signing.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QProcess>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <deque>
#include <unistd.h>

namespace halvern {
namespace {

using testing::processEventsUntil;

// The traffic bridge as the coordinator sees it: usage queries wait until the test answers them, and
// publications are accepted.
struct HelperStandIn {
    // Completions of usage queries held in arrival order; a test answers them by popping the
    // front, and their count shows whether a traffic session was begun.
    std::deque<TrafficBridgeOperations::UsageCompletion> usage;
    // Each identifier list the coordinator published, in order.
    std::vector<std::vector<std::string>> publications;

    // The callbacks capture this object, so it must outlive the coordinator holding them. The
    // ledger reset and the publication report success at once, while a usage query is parked until
    // a test answers it.
    TrafficBridgeOperations operations() {
        TrafficBridgeOperations bridge;
        bridge.requestTrafficUsage = [this](double, double, TrafficBridgeOperations::UsageCompletion done) {
            usage.push_back(std::move(done));
        };
        bridge.resetTrafficLedger = [](std::function<void(bool)> done) { done(true); };
        bridge.publishBlockedIdentifiers = [this](std::vector<std::string> identifiers, std::function<void(bool)> done,
                                                  int) {
            publications.push_back(std::move(identifiers));
            done(true);
        };
        // The remaining operations report no traffic sources, need no approval and ignore
        // registration, so none of them holds the coordinator back.
        bridge.latestTrafficSourceIdentifiers = [] { return std::vector<std::string>{}; };
        bridge.registerTrafficBridgeHelper = [](bool) {};
        bridge.helperRequiresApproval = [] { return false; };
        return bridge;
    }
};

// Refuses without being asked twice: the tests approve their callers in advance, so a question means
// an unapproved caller.
class RefusingAsker : public ScriptingConsentAsker {
public:
    // Records the question before answering, so tests can inspect its caller, scope, command and
    // desktop-action flag; the answer is given synchronously.
    void ask(const ScriptingQuestion& question, std::function<void(std::optional<bool>)> answer) override {
        asked.push_back(question);
        answer(std::nullopt);
    }
    std::vector<ScriptingQuestion> asked;
};

// Picks the profile the test names, or none.
class PickingChooser : public ScriptingProfileChooser {
public:
    // Answers synchronously with whatever pick holds at call time and records the offered list for
    // inspection; an empty pick means nothing was chosen.
    void choose(const std::vector<scripting::ProfileEntity>& profiles,
                std::function<void(std::optional<QString>)> chosen) override {
        offered = profiles;
        chosen(pick);
    }
    std::optional<QString> pick;
    std::vector<scripting::ProfileEntity> offered;
};

// Outcome of one halvern-ctl run; ctl leaves exitCode at -1 when the process did not exit
// normally.
struct CtlRun {
    int exitCode = -1;
    std::string output;
    std::string error;
};

// Each profile gets a fresh random identifier, so tests compare against the stored objects rather
// than literal IDs.
AutomationProfile profile(const std::string& name) {
    AutomationProfile made;
    made.id = Uuid::random();
    made.name = name;
    return made;
}

// The running application's model on a private session bus: a coordinator whose network-control setup
// has started, its automation controller started with three profiles (one name twice), and the
// automation service. This test program is approved in advance: it runs halvern-ctl, which speaks for
// it, and makes direct calls. halvern-ctl itself is approved too, which must open nothing to others.
class ScriptingServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::State::shared().setLanguage(HalvernLanguage::english);
        workspace.setVolumeFolders({});
        // Marks network-control setup as begun; without it, commands are refused with the setup
        // message, as the test that removes this key shows.
        settings.set(FirewallCoordinator::setupStartedKey, true);
        coordinator = makeCoordinator();
        auto configuration = controller().configuration();
        // Hotel comes first so that listing order can be checked by prefix, and the two Twins give
        // name lookup an ambiguous name.
        configuration.profiles = {hotel, home, profile("Twin"), profile("Twin")};
        controller().setConfiguration(configuration);
        // Checking the count catches a configuration the controller refused, printing its error.
        ASSERT_EQ(controller().configuration().profiles.size(), 4u) << controller().configurationError().value_or("");
        controller().start();

        ScriptingConsentStore consent(standard);
        // Approves halvern-ctl by its signed identity under the project team, with no path, so any
        // copy carrying that signature passes.
        consent.remember({ScriptingCaller::signedIdentity("com.tovesmark.halvern.ctl", testing::projectTeam),
                          "com.tovesmark.halvern.ctl", {}},
                         true);
        // This test process is approved as well, so raw bus calls made through call() pass
        // authorization.
        const auto self = ScriptingCaller::ofProcess(::getpid());
        ASSERT_TRUE(self);
        consent.remember(*self, true);
        // With the chooser set, an apply request without a profile is answered by PickingChooser
        // instead of a window.
        service.setProfileChooser(&chooser);
        ASSERT_TRUE(service.start());
    }

    // The controller is reached through the coordinator, so it is stopped only while a coordinator
    // exists.
    void TearDown() override {
        if (coordinator) {
            controller().stop();
        }
    }

    std::unique_ptr<FirewallCoordinator> makeCoordinator() {
        FirewallCoordinator::Environment environment;
        environment.catalog = &catalog;
        environment.workspace = &workspace;
        environment.icons = &icons;
        environment.iconDirectory = root.path() / "icons";
        environment.observeWorkspace = false;
        environment.bridge = helper.operations();
        return std::make_unique<FirewallCoordinator>(settings, std::move(environment));
    }

    AutomationController& controller() { return coordinator->automation(); }

    // The app started anew with traffic control on.
    void restartWithControlOn() {
        // The setting is stored and flushed before rebuilding, so the new coordinator starts with
        // control on, as the assertion below confirms.
        settings.set(FirewallCoordinator::filterEnabledKey, true);
        ASSERT_TRUE(settings.flush());
        // The old controller is stopped before its coordinator is destroyed and replaced.
        controller().stop();
        coordinator.reset();
        coordinator = makeCoordinator();
        controller().start();
        ASSERT_TRUE(coordinator->filterEnabled());
    }

    // Runs halvern-ctl (or `program` in its place) while this process serves the bus and does `meanwhile`.
    CtlRun ctl(const std::vector<std::string>& arguments, std::optional<std::filesystem::path> program = std::nullopt,
               std::optional<uid_t> user = std::nullopt, const std::function<void()>& meanwhile = {}) {
        // Defaults to the built halvern-ctl; a signed copy or a shell can be run in its place to
        // test how callers are identified.
        std::filesystem::path executable = program.value_or(testing::buildFolder() / "app/automation/scripting/halvern-ctl");
        std::vector<std::string> words = arguments;
        if (user) {
            // Rewrites the executable and the original arguments into a launch as the given user.
            std::tie(executable, words) = xpc::users::asUser(*user, executable, arguments);
        }
        QProcess process;
        QStringList list;
        for (const auto& word : words) {
            list.append(QString::fromStdString(word));
        }
        process.start(QString::fromStdString(executable.string()), list);
        // Pumps events because the service replies on this thread; meanwhile runs on every pass,
        // so a test can answer the helper's parked queries while the command waits.
        EXPECT_TRUE(processEventsUntil(
            [&] {
                if (meanwhile) {
                    meanwhile();
                }
                return process.state() == QProcess::NotRunning;
            },
            120));
        // A crashed or killed child reports -1 instead of an exit code that means nothing.
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                process.readAllStandardOutput().toStdString(), process.readAllStandardError().toStdString()};
    }

    // A call of this test program itself, with arguments of any bus type.
    QDBusMessage call(const char* method, const QVariantList& arguments = {}) {
        // Sent over the fixture's separate caller connection, so the service sees an ordinary
        // client; the arguments are passed with their own bus types, unconverted.
        auto message = QDBusMessage::createMethodCall(scripting::serviceName, scripting::objectPath,
                                                      scripting::interfaceName, method);
        message.setArguments(arguments);
        auto pending = caller.asyncCall(message);
        // Waits asynchronously, because a blocking call would stop the event loop the service
        // needs in order to reply.
        EXPECT_TRUE(processEventsUntil([&] { return pending.isFinished(); }));
        return pending.reply();
    }

    testing::TemporaryRoot root;
    testing::TestSigning signing{root};
    testing::PrivateBus bus;
    QDBusConnection caller = bus.connect();
    app::FakeWorkspace workspace;
    ApplicationCatalog catalog{workspace};
    app::InstalledApplicationIcons icons;
    std::shared_ptr<defaults::Defaults> standard = defaults::Defaults::standard();
    app::Settings settings{standard};
    HelperStandIn helper;
    // Declared after settings and helper, so it is destroyed before the settings and bridge
    // callbacks it uses.
    std::unique_ptr<FirewallCoordinator> coordinator;
    AutomationProfile hotel = profile("Hotel");
    AutomationProfile home = profile("Home");
    RefusingAsker asker;
    PickingChooser chooser;
    // Reads a store over the same defaults that SetUp writes approvals into, and hands every
    // unapproved caller to RefusingAsker.
    ScriptingAuthorization authorization{ScriptingConsentStore(standard), asker};
    // Yields null while the coordinator is absent or its controller is stopped; that null is what
    // makes commands answer that Halvern must be opened.
    AutomationScriptingService service{bus.connect(), authorization, standard, [this]() -> AutomationController* {
                                           return coordinator && controller().isStarted() ? &controller() : nullptr;
                                       }};
};

// ASCII-only lowercasing, enough for UUID text; used to show that identifiers match regardless of
// case.
std::string lower(std::string text) {
    for (auto& c : text) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

TEST_F(ScriptingServiceTest, ProfilesAreListedAndAppliedByUniqueNameOrIdentifier) {
    auto listed = ctl({"list-profiles"});
    EXPECT_EQ(listed.exitCode, 0) << listed.error;
    // rfind at position 0 tests for a prefix, so Hotel must be the first line, as it is the first
    // profile.
    EXPECT_EQ(listed.output.rfind(hotel.id.text() + " · Hotel\n", 0), 0u) << listed.output;
    EXPECT_NE(listed.output.find(home.id.text() + " · Home\n"), std::string::npos);

    auto byName = ctl({"apply-profile", "Hotel"});
    EXPECT_EQ(byName.exitCode, 0) << byName.error;
    EXPECT_EQ(controller().configuration().activeProfileID, hotel.id);
    // Applying a profile by name also turns automatic selection off.
    EXPECT_FALSE(controller().configuration().automaticSelection);
    ASSERT_TRUE(controller().lastApplied());
    EXPECT_EQ(controller().lastApplied()->profileID, hotel.id);

    // A lowercase identifier still finds Home.
    auto byIdentifier = ctl({"apply-profile", lower(home.id.text())});
    EXPECT_EQ(byIdentifier.exitCode, 0) << byIdentifier.error;
    EXPECT_EQ(controller().configuration().activeProfileID, home.id);

    // The intent form replies with a fixed sentence and applies the profile like the command form.
    auto intent = ctl({"apply-profile-intent", hotel.id.text()});
    EXPECT_EQ(intent.exitCode, 0) << intent.error;
    EXPECT_EQ(intent.output, "Halvern profile request sent.\n");
    EXPECT_EQ(controller().configuration().activeProfileID, hotel.id);
}

TEST_F(ScriptingServiceTest, TheApplyActionWithoutProfileAsksTheUserForOne) {
    chooser.pick = QString::fromStdString(home.id.text());
    auto chosen = ctl({"apply-profile-intent"});
    EXPECT_EQ(chosen.exitCode, 0) << chosen.error;
    EXPECT_EQ(chosen.output, "Halvern profile request sent.\n");
    EXPECT_EQ(controller().configuration().activeProfileID, home.id);
    // All four profiles are offered in configuration order, each with its identifier and name.
    ASSERT_EQ(chooser.offered.size(), 4u);
    EXPECT_EQ(chooser.offered[0], (scripting::ProfileEntity{QString::fromStdString(hotel.id.text()), "Hotel"}));

    chooser.pick.reset();
    // With no pick, the chooser answers none, which fails like a missing profile and keeps the
    // earlier selection.
    auto none = ctl({"apply-profile-intent"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.error, "Choose an existing profile by its unique name or ID.\n");
    EXPECT_EQ(controller().configuration().activeProfileID, home.id);
}

TEST_F(ScriptingServiceTest, ReferencesThatNameNoSingleProfileOrBreakTheLimitsFail) {
    const std::string missing = "Choose an existing profile by its unique name or ID.\n";
    const std::string invalid = "Provide a profile UUID or a unique profile name.\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    // Names match exactly, so a trailing space misses, and an ambiguous Twin counts as missing.
    // Sixty characters is still looked up, while 61 or an empty reference is rejected as
    // malformed. The intent form finds nothing by the name Hotel.
    const std::vector<Case> cases = {
        {{"apply-profile", "Twin"}, missing},
        {{"apply-profile", "Hotel "}, missing},
        {{"apply-profile", Uuid::random().text()}, missing},
        {{"apply-profile", std::string(60, 'x')}, missing},
        {{"apply-profile", std::string(61, 'x')}, invalid},
        {{"apply-profile", ""}, invalid},
        {{"apply-profile-intent", Uuid::random().text()}, missing},
        {{"apply-profile-intent", "Hotel"}, missing},
    };
    for (const auto& testCase : cases) {
        auto run = ctl(testCase.arguments);
        EXPECT_EQ(run.exitCode, 1) << testCase.arguments[1];
        EXPECT_EQ(run.error, testCase.error) << testCase.arguments[1];
    }
    // None of the failed runs selected a profile.
    EXPECT_FALSE(controller().configuration().activeProfileID);
}

TEST_F(ScriptingServiceTest, TrafficControlIsSwitchedAndAutomationPausedAndResumed) {
    auto configuration = controller().configuration();
    // Automatic selection is turned on so the test can see a switch by command pause it.
    configuration.automaticSelection = true;
    controller().setConfiguration(configuration);

    // Turning on begins a traffic session, which the helper answers; the command is answered once control is on.
    const auto queries = helper.usage.size();
    std::size_t sessionStarts = 0;
    // Each pass drains the parked queries in order, counting them and answering with empty totals.
    auto on = ctl({"control-intent", "true"}, std::nullopt, std::nullopt, [&] {
        while (!helper.usage.empty()) {
            auto answer = std::move(helper.usage.front());
            helper.usage.pop_front();
            ++sessionStarts;
            answer(TrafficTotalsByIdentifier{});
        }
    });
    EXPECT_EQ(on.exitCode, 0) << on.error;
    EXPECT_EQ(on.output, "Halvern traffic control request sent.\n");
    EXPECT_TRUE(controller().configuration().manualPaused) << "a switch by command pauses automation";
    // Answered queries plus still-waiting ones must exceed those present before; e.g. 2 before and
    // 1 answered gives 3 > 2.
    EXPECT_GT(sessionStarts + helper.usage.size(), queries) << "turning on begins a traffic session";
    EXPECT_TRUE(coordinator->filterEnabled());
    // The switch is persisted to the shared defaults, not only held by the coordinator.
    EXPECT_EQ(standard->boolean(FirewallCoordinator::filterEnabledKey), true);

    auto resumed = ctl({"resume-automation-intent"});
    EXPECT_EQ(resumed.exitCode, 0) << resumed.error;
    EXPECT_EQ(resumed.output, "Halvern automation resumed.\n");
    EXPECT_FALSE(controller().configuration().manualPaused);

    // The sentence speaks the app's language.
    L10n::State::shared().setLanguage(HalvernLanguage::russian);
    EXPECT_EQ(ctl({"control-intent", "true"}).output, "Запрос на управление трафиком Halvern отправлен.\n");
    EXPECT_EQ(ctl({"resume-automation-intent"}).output, "Автоматизация Halvern возобновлена.\n");
    L10n::State::shared().setLanguage(HalvernLanguage::english);

    // The plain command form pauses automation just as the intent does.
    auto off = ctl({"set-control", "false"});
    EXPECT_EQ(off.exitCode, 0) << off.error;
    EXPECT_FALSE(coordinator->filterEnabled());
    EXPECT_TRUE(controller().configuration().manualPaused);
    EXPECT_EQ(ctl({"resume-automation"}).exitCode, 0);
    EXPECT_FALSE(controller().configuration().manualPaused);
}

TEST_F(ScriptingServiceTest, AProfileTheFirewallDoesNotTakeFailsButStaysSelected) {
    // While a traffic session is starting the coordinator takes no profile.
    coordinator->setTrafficControl(true);
    ASSERT_TRUE(coordinator->isStartingTrafficControl());

    auto run = ctl({"apply-profile", "Home"});
    // The failure is reported after the selection was stored, so the profile stays active and
    // automatic selection stays off.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.error, "Halvern could not accept this profile. Open Halvern to review the error.\n");
    EXPECT_EQ(controller().configuration().activeProfileID, home.id);
    EXPECT_FALSE(controller().configuration().automaticSelection);
}

TEST_F(ScriptingServiceTest, ArgumentsKeepTheirBusTypes) {
    const QString control = "Use true or false for traffic control.";
    const QString reference = "Provide a profile UUID or a unique profile name.";
    struct Case {
        const char* method;
        QVariantList arguments;
        QString error;
    };
    // Integers, text, unsigned values and wrong argument counts are each refused with the same
    // error name and a fixed message.
    const std::vector<Case> cases = {
        {scripting::setControl, {1}, control},
        {scripting::setControl, {QString("true")}, control},
        {scripting::setControl, {}, control},
        {scripting::setControl, {true, true}, control},
        {scripting::controlIntent, {0u}, control},
        {scripting::applyProfile, {42}, reference},
        {scripting::applyProfile, {}, reference},
    };
    for (const auto& testCase : cases) {
        auto reply = call(testCase.method, testCase.arguments);
        EXPECT_EQ(reply.errorName(), scripting::invalidParameterError) << testCase.method;
        EXPECT_EQ(reply.errorMessage(), testCase.error) << testCase.method;
    }
    // The word halvern-ctl does not know as a Boolean travels as text and is refused the same way.
    auto run = ctl({"set-control", "yes"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.error, control.toStdString() + "\n");
    // A refused switch must not pause automation.
    EXPECT_FALSE(controller().configuration().manualPaused);
}

TEST_F(ScriptingServiceTest, ProfileEntitiesComeInTheOrderAskedFromTheControllerOrTheStoredConfiguration) {
    // Asks for Hotel, an unknown identifier, Home in lowercase, and Hotel again. The output keeps
    // the request order and the repeat, drops the unknown, and prints each identifier in stored
    // form.
    auto entities = ctl({"profile-entities", hotel.id.text(), Uuid::random().text(), lower(home.id.text()), hotel.id.text()});
    EXPECT_EQ(entities.exitCode, 0) << entities.error;
    EXPECT_EQ(entities.output, hotel.id.text() + "\tHotel\n" + home.id.text() + "\tHome\n" + hotel.id.text() + "\tHotel\n");

    // With the controller stopped, suggestions come from the stored configuration.
    controller().stop();
    auto stored = ctl({"suggested-profiles"});
    EXPECT_EQ(stored.exitCode, 0) << stored.error;
    EXPECT_EQ(stored.output.rfind(hotel.id.text() + "\tHotel\n", 0), 0u) << stored.output;

    // A stored document that cannot be used offers no profiles at all.
    standard->set(defaults::Data{'{', 'x'}, automationConfigurationKey);
    auto unusable = ctl({"suggested-profiles"});
    EXPECT_EQ(unusable.exitCode, 0) << unusable.error;
    EXPECT_EQ(unusable.output, "");

    // Without a started controller every command and action is unavailable.
    for (auto arguments : std::vector<std::vector<std::string>>{
             {"set-control", "true"}, {"apply-profile", "Hotel"}, {"resume-automation"}, {"list-profiles"},
             {"control-intent", "false"}, {"apply-profile-intent", hotel.id.text()}, {"resume-automation-intent"}}) {
        auto run = ctl(arguments);
        EXPECT_EQ(run.exitCode, 1) << arguments[0];
        EXPECT_EQ(run.error, "Open Halvern before running this action.\n") << arguments[0];
    }
    // Started again so the fixture ends as SetUp left it.
    controller().start();
}

TEST_F(ScriptingServiceTest, WithoutSetupCommandsAskForItButAnUnknownProfileIsReportedFirst) {
    controller().stop();
    coordinator.reset();
    // Setup counts as started once either key is stored.
    settings.remove(FirewallCoordinator::setupStartedKey);
    settings.remove(FirewallCoordinator::filterEnabledKey);
    coordinator = makeCoordinator();
    ASSERT_FALSE(coordinator->isNetworkControlSetupStarted());
    controller().start();

    const std::string setup = "Finish network permission setup in Halvern first.\n";
    for (auto arguments : std::vector<std::vector<std::string>>{
             {"set-control", "true"}, {"apply-profile", "Hotel"}, {"resume-automation-intent"}}) {
        auto run = ctl(arguments);
        EXPECT_EQ(run.exitCode, 1) << arguments[0];
        EXPECT_EQ(run.error, setup) << arguments[0];
    }
    // An unknown profile is reported ahead of the setup requirement.
    EXPECT_EQ(ctl({"apply-profile", "Nowhere"}).error, "Choose an existing profile by its unique name or ID.\n");

    L10n::State::shared().setLanguage(HalvernLanguage::russian);
    EXPECT_EQ(ctl({"set-control", "true"}).error, "Сначала настройте разрешения сети в Halvern.\n");
    // The argument check comes before the setup check: "2" gets the Boolean message, here in
    // Russian.
    EXPECT_EQ(ctl({"set-control", "2"}).error, "Используйте true или false для управления трафиком.\n");
    L10n::State::shared().setLanguage(HalvernLanguage::english);
}

TEST_F(ScriptingServiceTest, AnUnapprovedCallerCannotSwitchTheFirewallOff) {
    ASSERT_NO_FATAL_FAILURE(restartWithControlOn());
    const auto before = controller().configuration();
    // Recorded so the end of the test can prove that no traffic session was begun or ended.
    const auto queries = helper.usage.size();
    const std::string refused = "This program is not allowed to control Halvern.\n";

    // Another program, signed under another identifier by the same team: the user is asked, leaves the
    // question unanswered, and nothing happens.
    auto intruder = signing.signedCopy(testing::buildFolder() / "app/automation/scripting/halvern-ctl",
                                       root.path() / "bin" / "intruder",
                                       {testing::TestKey::development, "com.example.intruder", testing::projectTeam});
    // The copy's signed identity is not the approved one, so the service asks, and RefusingAsker's
    // nullopt counts as a refusal.
    auto run = ctl({"set-control", "false"}, intruder);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.error, refused);
    ASSERT_EQ(asker.asked.size(), 1u);
    ASSERT_TRUE(asker.asked[0].caller);
    EXPECT_EQ(asker.asked[0].caller->name, "com.example.intruder");
    EXPECT_EQ(asker.asked[0].caller->path, intruder);
    EXPECT_EQ(asker.asked[0].scope, ScriptingQuestion::Scope::program);

    // A desktop action of that program is asked about on its own, as the one command it is.
    EXPECT_EQ(ctl({"control-intent", "false"}, intruder).exitCode, 1);
    ASSERT_EQ(asker.asked.size(), 2u);
    EXPECT_EQ(asker.asked[1].scope, ScriptingQuestion::Scope::oneCommand);
    EXPECT_EQ(asker.asked[1].command, "turn traffic control off");
    EXPECT_TRUE(asker.asked[1].desktopAction);

    // A shell running the approved halvern-ctl: the question is about the shell's one command, even once the
    // shell is approved (an earlier version remembered such approvals).
    const auto shell = std::filesystem::canonical("/bin/sh");
    ScriptingConsentStore(standard).remember({ScriptingCaller::pathIdentity(shell), shell.filename().string(), shell},
                                             true);
    // The shell runs halvern-ctl and exits with its status, so the refusal's exit code 1 becomes
    // the shell's.
    auto throughShell = ctl({"-c", (testing::buildFolder() / "app/automation/scripting/halvern-ctl").string() +
                                       " set-control false; exit $?"},
                            "/bin/sh");
    EXPECT_EQ(throughShell.exitCode, 1);
    EXPECT_EQ(throughShell.error, refused);
    ASSERT_EQ(asker.asked.size(), 3u);
    ASSERT_TRUE(asker.asked[2].caller);
    // The question names the shell as an interpreter rather than halvern-ctl, and set-control is
    // not a desktop action.
    EXPECT_EQ(asker.asked[2].caller->identity, ScriptingCaller::pathIdentity(std::filesystem::canonical("/bin/sh")));
    EXPECT_TRUE(asker.asked[2].caller->interpreter);
    EXPECT_EQ(asker.asked[2].scope, ScriptingQuestion::Scope::oneCommand);
    EXPECT_EQ(asker.asked[2].command, "turn traffic control off");
    EXPECT_FALSE(asker.asked[2].desktopAction);

    // The approved program run by another user is refused without a question.
    if (xpc::users::canActAsOtherUsers()) {
        xpc::users::openToOtherUsers(root);
        auto asNobody = ctl({"control-intent", "false"}, std::nullopt, xpc::users::nobody);
        EXPECT_EQ(asNobody.exitCode, 1) << asNobody.error;
        EXPECT_EQ(asNobody.error, refused);
        // The count is unchanged, so the other user's run asked nothing.
        EXPECT_EQ(asker.asked.size(), 3u);
    }

    // After every refusal, control is still on and the configuration equals the one taken before.
    EXPECT_TRUE(coordinator->filterEnabled());
    EXPECT_EQ(controller().configuration(), before);
    EXPECT_EQ(helper.usage.size(), queries) << "no traffic session was begun or ended";
}

TEST_F(ScriptingServiceTest, ASwitchTheStoreDoesNotTakeFailsAndTheStoredStateStays) {
    ASSERT_NO_FATAL_FAILURE(restartWithControlOn());

    // Another process holds the database's write lock for as long as the command runs.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(standard->databaseFile().c_str(), &holder), SQLITE_OK);
    // An exclusive transaction takes the write lock at once, so the service cannot save the
    // switch.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto off = ctl({"set-control", "false"});
    // The lock is released only after the command finished, so the whole run met it.
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);

    EXPECT_EQ(off.exitCode, 1);
    EXPECT_EQ(off.error, "Halvern could not save this change. Open Halvern to review the settings error.\n");
    // The stored value remains true after the failed save.
    EXPECT_EQ(standard->boolean(FirewallCoordinator::filterEnabledKey), true);
    EXPECT_TRUE(coordinator->filterEnabled()) << "the app shows what is stored";
}

} // namespace
} // namespace halvern
