/*
 * Tests that the bus starts the application when an action needs it. The built D-Bus service file
 * is checked for its bus name and an Exec line ending in /Halvern. A copy of that file, with Exec
 * pointing at a test host, goes into a private services folder. One profile and this process's
 * consent are stored in the standard defaults before the private bus exists. Then halvern-ctl runs
 * on that bus, which starts the host by name.
 */
#include "app/automation/configuration/AutomationConfiguration.h"
#include "app/automation/scripting/ScriptingConsent.h"
#include "app/platform/private-bus/PrivateBus.h"
#include "platform/defaults/Defaults.h"
#include "tests/support/Signing.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace halvern {
namespace {

// Reads the whole file into one string; a file that cannot be opened gives an empty string, so the
// finds below fail.
std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Run {
    int exitCode = -1;
    std::string output;
    std::string error;
};

// Waits at most 120000 ms; a timeout only records a failure, and the exit code and both outputs
// are still read.
Run ctl(const QStringList& arguments) {
    QProcess process;
    process.start(QString::fromStdString((testing::buildFolder() / "app/automation/scripting/halvern-ctl").string()),
                  arguments);
    EXPECT_TRUE(process.waitForFinished(120'000));
    return {process.exitCode(), process.readAllStandardOutput().toStdString(),
            process.readAllStandardError().toStdString()};
}

TEST(ScriptingActivation, TheBusStartsTheApplicationForAnAction) {
    const auto folder = testing::buildFolder() / "app/automation/scripting";
    const auto activation = contents(folder / "com.tovesmark.halvern.service");
    // The group header must be followed directly by the Name line, with nothing between them.
    EXPECT_NE(activation.find("[D-BUS Service]\nName=com.tovesmark.halvern\n"), std::string::npos) << activation;
    const auto exec = activation.find("\nExec=");
    ASSERT_NE(exec, std::string::npos) << activation;
    // Takes the 9 characters that end with the newline closing the Exec line. With the line
    // "Exec=/opt/x/Halvern\n", that is "/Halvern\n", so no arguments may follow the program.
    EXPECT_EQ(activation.substr(activation.find('\n', exec + 1) - 8, 9), "/Halvern\n") << activation;

    // The same file with the application's place taken by a stand-in that serves the same service.
    testing::TemporaryRoot root;
    testing::TestSigning signing(root);
    const auto services = root.path() / "services";
    std::filesystem::create_directories(services);
    std::ofstream(services / "com.tovesmark.halvern.service")
        << activation.substr(0, exec + 1) << "Exec=" << (folder / "halvern-scripting-test-host").string() << "\n";

    auto standard = defaults::Defaults::standard();
    AutomationConfiguration configuration;
    AutomationProfile hotel;
    hotel.id = Uuid::random();
    hotel.name = "Hotel";
    configuration.profiles = {hotel};
    auto document = configuration.encoded();
    ASSERT_TRUE(document);
    // The encoded configuration with the single profile is stored under automationConfigurationKey
    // before halvern-ctl runs.
    ASSERT_TRUE(standard->set(defaults::Data(document->begin(), document->end()), automationConfigurationKey));
    // halvern-ctl speaks for the program that runs it: this test.
    const auto self = ScriptingCaller::ofProcess(::getpid());
    ASSERT_TRUE(self);
    // Stored as allowed before the bus starts, so this process's calls carry consent from the
    // start.
    ScriptingConsentStore(standard).remember(*self, true);

    // The services folder holds only the rewritten file, so activating the bus name starts the
    // test host.
    testing::PrivateBus bus({services});
    auto profiles = ctl({"suggested-profiles"});
    EXPECT_EQ(profiles.exitCode, 0) << profiles.error;
    // One line per profile: its id, a tab, then its name.
    EXPECT_EQ(profiles.output, hotel.id.text() + "\tHotel\n");
    // Started for the action, the application has not started automation yet.
    auto action = ctl({"resume-automation-intent"});
    EXPECT_EQ(action.exitCode, 1);
    EXPECT_EQ(action.error, "Open Halvern before running this action.\n");
}

} // namespace
} // namespace halvern
