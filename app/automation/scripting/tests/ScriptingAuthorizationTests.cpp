#include "app/automation/scripting/ScriptingAuthorization.h"
#include "app/platform/private-bus/PrivateBus.h"
#include "app/platform/test-support/QtTestSupport.h"
#include "platform/defaults/Defaults.h"
#include "tests/support/Signing.h"

#include <QDBusConnectionInterface>

#include <gtest/gtest.h>

#include <unistd.h>

namespace halvern {
namespace {

using testing::processEventsUntil;

// Answers as the test says, when the test says.
class RecordingAsker : public ScriptingConsentAsker {
public:
    void ask(const ScriptingCaller& caller, std::function<void(std::optional<bool>)> answer) override {
        asked.push_back(caller);
        pending = std::move(answer);
    }
    void respond(std::optional<bool> answer) {
        auto call = std::move(pending);
        pending = nullptr;
        call(answer);
    }

    std::vector<ScriptingCaller> asked;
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
};

TEST_F(ScriptingAuthorizationTest, AsksOnceForACallerAndRemembersAnAllow) {
    auto decisions = authorize(2, [&] { asker.respond(true); });
    EXPECT_EQ(decisions, (std::vector<bool>{true, true}));
    ASSERT_EQ(asker.asked.size(), 1u) << "one question for the calls that waited for it";
    EXPECT_EQ(asker.asked[0].identity, ownIdentity);
    EXPECT_EQ(asker.asked[0].name, std::filesystem::read_symlink("/proc/self/exe").filename().string());

    EXPECT_EQ(authorize(1), std::vector<bool>{true});
    EXPECT_EQ(asker.asked.size(), 1u);
    EXPECT_EQ(ScriptingConsentStore(defaults).answer(ownIdentity), true);
}

TEST_F(ScriptingAuthorizationTest, ARefusalIsRememberedAndAnUnansweredQuestionIsAskedAgain) {
    EXPECT_EQ(authorize(1, [&] { asker.respond(std::nullopt); }), std::vector<bool>{false});
    EXPECT_EQ(ScriptingConsentStore(defaults).answer(ownIdentity), std::nullopt);

    EXPECT_EQ(authorize(1, [&] { asker.respond(false); }), std::vector<bool>{false});
    EXPECT_EQ(asker.asked.size(), 2u);
    EXPECT_EQ(authorize(1), std::vector<bool>{false});
    EXPECT_EQ(asker.asked.size(), 2u);
}

TEST_F(ScriptingAuthorizationTest, ACallerNoLongerOnTheBusIsRefusedWithoutAQuestion) {
    auto call = callFrom(":1.9999");
    std::optional<bool> decision;
    authorization.authorize(call, service, [&](bool allowed) { decision = allowed; });
    ASSERT_TRUE(processEventsUntil([&] { return decision.has_value(); }));
    EXPECT_FALSE(*decision);
    EXPECT_TRUE(asker.asked.empty());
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
                               "com.example.scripter"}));
    // An ad hoc signature names itself: it may not take a signed program's identity.
    EXPECT_EQ(ScriptingCaller::ofProcess(adHocChild.pid()),
              (ScriptingCaller{ScriptingCaller::pathIdentity(adHocProgram), "adhoc"}));

    // The command-line tool speaks for the program that runs it: here this test.
    auto tool = signing.signedCopy(testing::sleepingProgram(), root.path() / "bin" / "halvern-ctl",
                                   {testing::TestKey::development, "com.tovesmark.halvern.ctl", testing::projectTeam});
    testing::ChildProcess toolChild(tool, {"60"});
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(ScriptingCaller::ofProcess(toolChild.pid()),
              (ScriptingCaller{ScriptingCaller::pathIdentity(self), self.filename().string()}));

    auto gone = adHocChild.pid();
    adHocChild.stop();
    EXPECT_FALSE(ScriptingCaller::ofProcess(gone));
}

} // namespace
} // namespace halvern
