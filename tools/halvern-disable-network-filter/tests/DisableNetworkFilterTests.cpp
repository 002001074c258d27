// The emergency exit's root program as pkexec or sudo runs it: what it turns off and stores, for whom, and that it
// changes nothing when it has nothing of Halvern's to turn off, cannot read the configuration, is given arguments
// or does not run as root. It writes root's files, so it needs root (as in CI); elsewhere it is skipped.
#include "platform/defaults/Defaults.h"
#include "platform/defaults/ProtectedDefaults.h"
#include "platform/netfilter/FilterConfiguration.h"
#include "platform/paths/Paths.h"
#include "shared/recovery/FilterTurnedOff.h"
#include "tests/support/LineProcess.h"
#include "tests/support/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace halvern::recovery {
namespace {

namespace fs = std::filesystem;

constexpr const char* halvernOn =
    R"({"filterDataProviderBundleIdentifier":"com.tovesmark.halvern.Proxy","filterSockets":true,)"
    R"("filterPackets":false,"vendorConfiguration":{},"localizedDescription":"Halvern Traffic Control",)"
    R"("grade":"firewall","enabled":true})";
constexpr const char* anotherFiltersOn =
    R"({"filterDataProviderBundleIdentifier":"com.example.filter","enabled":true})";

struct Run {
    int status = -1;
    std::string output;
};

// Who runs the program: root, a user, or the root of a user namespace that user made.
enum class Runner { root, user, rootOfUsersNamespace };

// The program with `arguments`, as `runner` says (the user "nobody"), everything it writes kept.
Run runProgram(const std::vector<std::string>& arguments = {}, Runner runner = Runner::root) {
    std::string command = "exec ";
    if (runner != Runner::root) {
        command += "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
    }
    if (runner == Runner::rootOfUsersNamespace) {
        command += "unshare --user --map-root-user ";
    }
    command += HALVERN_FILTER_SHUTDOWN_PROGRAM;
    for (const auto& argument : arguments) {
        command += " '" + argument + "'";
    }
    testing::LineProcess program("/bin/sh", {"-c", command + " 2>&1"});
    Run run;
    while (auto line = program.nextLine()) {
        run.output += *line + "\n";
    }
    run.status = program.finish();
    return run;
}

std::string contents(const fs::path& file) {
    std::ifstream stream(file);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

class DisableNetworkFilter : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the program runs as root";
        }
        fs::permissions(root.path(), fs::perms(0755));
    }

    // root's traffic control stored on in its protected standard defaults, and a shared block list.
    void storeDecisions() {
        ASSERT_TRUE(defaults::protection::makeStandard(0, {{filterEnabledKey, true}}));
        defaults::Defaults group(defaults::Defaults::groupSuiteFile(), true);
        ASSERT_TRUE(group.set(defaults::Array{defaults::Value("com.a")}, sharedBlockedIdentifiersKey));
        ASSERT_TRUE(group.set(std::int64_t{41}, sharedBlockedRevisionKey));
    }

    std::optional<bool> trafficControl() {
        return defaults::Defaults(defaults::protection::standardFile(0), true).boolean(filterEnabledKey);
    }

    std::optional<std::int64_t> sharedRevision() {
        return defaults::Defaults(defaults::Defaults::groupSuiteFile(), true).integer(sharedBlockedRevisionKey);
    }

    testing::TemporaryRoot root;
};

TEST_F(DisableNetworkFilter, TurnsHalvernsFilterOffAndStoresTrafficControlOffForTheUserWhoAsked) {
    const struct {
        const char* name;
        const char* pkexecUser;
        const char* sudoUser;
        bool storedForTheUser;
        const char* says;
    } cases[] = {
        {"through pkexec", "0", nullptr, true, "Traffic control is stored as off for root (0)."},
        {"through sudo", nullptr, "0", true, "Traffic control is stored as off for root (0)."},
        {"by root, for no user", nullptr, nullptr, false, "no user's traffic control is stored as off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryRoot caseRoot;
        fs::permissions(caseRoot.path(), fs::perms(0755));
        storeDecisions();
        fs::create_directories(paths::filterConfigurationFile().parent_path());
        std::ofstream(paths::filterConfigurationFile()) << halvernOn;
        fs::permissions(paths::filterConfigurationFile(), fs::perms(0600));
        testing::ScopedEnvironment pkexec("PKEXEC_UID", c.pkexecUser ? std::optional<std::string>(c.pkexecUser)
                                                                     : std::nullopt);
        testing::ScopedEnvironment sudo("SUDO_UID", c.sudoUser ? std::optional<std::string>(c.sudoUser) : std::nullopt);

        const auto run = runProgram();
        EXPECT_EQ(run.status, shutdownstatus::turnedOff) << run.output;
        EXPECT_NE(run.output.find("Halvern's network filter is turned off"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        const auto saved = netfilter::loadFilterConfiguration();
        ASSERT_TRUE(saved);
        EXPECT_FALSE(saved->enabled);
        EXPECT_EQ(saved->filterDataProviderBundleIdentifier, "com.tovesmark.halvern.Proxy");
        // Root's file that the group reads, as the helper writes it.
        struct stat status {};
        ASSERT_EQ(::stat(paths::filterConfigurationFile().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0644u);
        EXPECT_EQ(trafficControl(), !c.storedForTheUser);
        EXPECT_EQ(defaults::Defaults(defaults::Defaults::groupSuiteFile(), true).array(sharedBlockedIdentifiersKey),
                  defaults::Array{});
        EXPECT_EQ(sharedRevision(), 42);
    }
}

TEST_F(DisableNetworkFilter, ChangesNothingWhenItHasNothingOfHalvernsToTurnOffOrMayNot) {
    const struct {
        const char* name;
        std::optional<std::string> configuration;
        std::vector<std::string> arguments;
        Runner runner;
        int status;
        const char* says;
    } cases[] = {
        {"no configuration", std::nullopt, {}, Runner::root, shutdownstatus::notSetUp, "is not set up"},
        {"another filter's configuration", anotherFiltersOn, {}, Runner::root, shutdownstatus::notSetUp,
         "is not set up"},
        {"a configuration that cannot be read", std::string(R"({"enabled":)"), {}, Runner::root,
         shutdownstatus::failed, "cannot be read"},
        {"an argument", std::string(halvernOn), {"--all"}, Runner::root, shutdownstatus::wrongUse,
         "takes no arguments"},
        {"run by a user", std::string(halvernOn), {}, Runner::user, shutdownstatus::failed,
         "must run as root"},
        // Root there is the user: nothing but the files' modes, opened here, would stop it.
        {"run by the root of a user's namespace", std::string(halvernOn), {}, Runner::rootOfUsersNamespace,
         shutdownstatus::failed, "must run as root of the system, not of a user namespace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryRoot caseRoot;
        fs::permissions(caseRoot.path(), fs::perms(0755));
        storeDecisions();
        const auto file = paths::filterConfigurationFile();
        fs::create_directories(file.parent_path());
        if (c.configuration) {
            std::ofstream(file) << *c.configuration;
        }
        if (c.runner != Runner::root) {
            fs::permissions(file.parent_path(), fs::perms::all);
            fs::permissions(file, fs::perms(0666));
        }
        testing::ScopedEnvironment pkexec("PKEXEC_UID", std::string("0"));

        const auto run = runProgram(c.arguments, c.runner);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        EXPECT_EQ(fs::exists(file), c.configuration.has_value());
        if (c.configuration) {
            EXPECT_EQ(contents(file), *c.configuration);
        }
        EXPECT_EQ(trafficControl(), true);
        EXPECT_EQ(sharedRevision(), 41);
    }
}

// The configuration is off (the filter stops), but the shared block list cannot be stored: the program says what
// it could not do and fails its command.
TEST_F(DisableNetworkFilter, SaysWhatItCouldNotStoreOnceTheFilterIsOff) {
    ASSERT_TRUE(defaults::protection::makeStandard(0, {{filterEnabledKey, true}}));
    fs::create_directories(paths::filterConfigurationFile().parent_path());
    std::ofstream(paths::filterConfigurationFile()) << halvernOn;
    // Where the group suite's database would be made, a file: no database can be made there.
    fs::create_directories(paths::applicationGroupContainer().parent_path());
    fs::remove_all(paths::applicationGroupContainer());
    std::ofstream(paths::applicationGroupContainer()) << "x";
    testing::ScopedEnvironment pkexec("PKEXEC_UID", std::string("0"));

    const auto run = runProgram();
    EXPECT_EQ(run.status, shutdownstatus::turnedOffPartly) << run.output;
    EXPECT_NE(run.output.find("The filter was turned off, but the shared block list could not be emptied and the "
                              "shared block list's revision could not be advanced."),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(netfilter::loadFilterConfiguration()->enabled);
    EXPECT_EQ(trafficControl(), false);
}

} // namespace
} // namespace halvern::recovery
