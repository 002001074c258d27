/*
 * Tests that DaemonService writes a launch description as a property list plus a socket unit and a
 * service unit in the launch-daemon folder, and reads it back. They also check that status follows
 * what is on disk, that unregistering removes every file, and that descriptions whose values
 * cannot be written into those files are refused.
 */
#include "platform/launch/DaemonService.h"
#include "platform/paths/Paths.h"
#include "tests/support/TemporaryRoot.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace halvern::launch {
namespace {

namespace fs = std::filesystem;

// The file name the description is stored under in the launch-daemon folder; the units beside it
// are named after the label instead.
const std::string propertyList = "com.tovesmark.halvern.trafficbridge.plist";

std::string contents(const fs::path& file) {
    std::ifstream stream(file);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

class Registration : public ::testing::Test {
protected:
    testing::TemporaryRoot root;
    // The space in the folder name checks that ExecStart quotes the path.
    fs::path program = root.path() / "Helper Tools" / "HalvernTrafficBridge";
    LaunchDescription description{
        "com.tovesmark.halvern.trafficbridge",
        program,
        {"group.com.tovesmark.halvern.trafficbridge", "group.com.tovesmark.halvern.trafficbridge.rules"}};
    DaemonService service{propertyList};

    void SetUp() override {
        fs::create_directories(program.parent_path());
        // The program must exist for status to report enabled; removing it later turns status to
        // notFound.
        std::ofstream(program) << "#!/bin/sh\n";
    }
};

TEST_F(Registration, RegisterWritesTheDescriptionAndASocketActivatedUnitPair) {
    EXPECT_EQ(service.status(), ServiceStatus::notRegistered);
    ASSERT_TRUE(service.registerService(description));
    EXPECT_EQ(service.status(), ServiceStatus::enabled);
    const auto readBack = service.registeredDescription();
    ASSERT_TRUE(readBack);
    EXPECT_EQ(readBack->label, description.label);
    EXPECT_EQ(readBack->program, program);
    EXPECT_EQ(readBack->machServices, description.machServices);

    const auto folder = paths::launchDaemonFolder();
    const auto plist = contents(folder / propertyList);
    EXPECT_NE(plist.find("<key>MachServices</key>"), std::string::npos);
    EXPECT_NE(plist.find("<key>group.com.tovesmark.halvern.trafficbridge.rules</key>"), std::string::npos);

    const auto socketUnit = contents(folder / "com.tovesmark.halvern.trafficbridge.socket");
    const auto runtime = paths::runtimeFolder().string();
    // One socket unit holds a ListenStream for each mach service under the runtime folder;
    // Accept=no hands every listening socket to a single service instance.
    EXPECT_NE(socketUnit.find("ListenStream=" + runtime + "/group.com.tovesmark.halvern.trafficbridge\n"),
              std::string::npos);
    EXPECT_NE(
        socketUnit.find("ListenStream=" + runtime + "/group.com.tovesmark.halvern.trafficbridge.rules\n"),
        std::string::npos);
    EXPECT_NE(socketUnit.find("Accept=no\n"), std::string::npos);
    // The same 0666 mode that listeningSocket uses by default.
    EXPECT_NE(socketUnit.find("SocketMode=0666\n"), std::string::npos);
    EXPECT_NE(socketUnit.find("Service=com.tovesmark.halvern.trafficbridge.service\n"), std::string::npos);

    const auto serviceUnit = contents(folder / "com.tovesmark.halvern.trafficbridge.service");
    EXPECT_NE(serviceUnit.find("ExecStart=\"" + program.string() + "\"\n"), std::string::npos);
    EXPECT_NE(serviceUnit.find("Requires=com.tovesmark.halvern.trafficbridge.socket\n"), std::string::npos);
    EXPECT_NE(serviceUnit.find("Environment=\"HALVERN_ROOT=" + root.path().string() + "\"\n"),
              std::string::npos);

    ASSERT_TRUE(service.unregister());
    EXPECT_EQ(service.status(), ServiceStatus::notRegistered);
    // Unregistering removes the property list and both units, leaving the folder empty.
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_TRUE(service.unregister()) << "unregistering twice is no failure";
}

TEST_F(Registration, AGoneProgramOrAnUnreadableDescriptionIsNotFound) {
    ASSERT_TRUE(service.registerService(description));
    fs::remove(program);
    EXPECT_EQ(service.status(), ServiceStatus::notFound);

    // A truncated property list cannot be parsed: status is notFound and no description is
    // returned, yet unregister still removes the file.
    std::ofstream(paths::launchDaemonFolder() / propertyList) << "<plist><dict><key>Label";
    EXPECT_EQ(service.status(), ServiceStatus::notFound);
    EXPECT_FALSE(service.registeredDescription());
    ASSERT_TRUE(service.unregister());
    EXPECT_EQ(service.status(), ServiceStatus::notRegistered);
}

// A relative program path, a mach service name that leaves the runtime folder, and a program path
// whose newline would add a line to the service unit are each refused with EINVAL, and nothing is
// written.
TEST_F(Registration, DescriptionsThatCannotBeWrittenSafelyAreRefused) {
    auto relative = description;
    relative.program = "HalvernTrafficBridge";
    auto slash = description;
    slash.machServices.push_back("../escape");
    auto newline = description;
    newline.program = "/opt/halvern/evil\nExecStartPre=/bin/true";
    for (const auto& bad : {relative, slash, newline}) {
        const auto result = service.registerService(bad);
        EXPECT_FALSE(result);
        EXPECT_EQ(result.errorCode(), EINVAL);
    }
    EXPECT_EQ(service.status(), ServiceStatus::notRegistered);
}

} // namespace
} // namespace halvern::launch
