/*
 * Runs the built signing tool as a child process and judges it by its exit status and the lines it
 * prints on standard output. Each test gets a fresh temporary root and a TestSigning built on it,
 * and signs copies of the sleeping test program placed under that root. The tests cover the file
 * modes keygen gives, signing with a team key whose public half sits in the trust folder, ad hoc
 * signatures, bundles, every kind of usage error, and the build's own signature on the tool.
 */
#include "platform/paths/Paths.h"
#include "tests/support/LineProcess.h"
#include "tests/support/Signing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace halvern {
namespace {

namespace fs = std::filesystem;

// exitStatus stays -1 until finish() has given the real status.
struct Run {
    int exitStatus = -1;
    std::string output;
};

// Runs the built tool with these arguments; standard output is captured, standard error passes.
Run tool(const std::vector<std::string>& arguments) {
    // Lines are collected until nextLine() yields nothing, and only then is finish() called for
    // the status; standard error is not captured, so failure messages show only in the test log.
    testing::LineProcess process(testing::codesignTool(), arguments);
    Run run;
    while (const auto line = process.nextLine()) {
        run.output += *line + "\n";
    }
    run.exitStatus = process.finish();
    return run;
}

class ToolTest : public ::testing::Test {
protected:
    // std::filesystem::copy_file throws when the target exists, so each name can be used once per
    // test.
    fs::path copyOfProgram(const std::string& name) {
        const auto path = root.path() / "bin" / name;
        fs::create_directories(path.parent_path());
        fs::copy_file(testing::sleepingProgram(), path);
        return path;
    }

    testing::TemporaryRoot root;
    // Declared after root because members are built in declaration order and this one is built
    // from root.
    testing::TestSigning signing{root};
};

TEST_F(ToolTest, KeygenWritesAPrivateKeyOnlyItsOwnerCanReadAndNeverReplacesOne) {
    const auto privateKey = root.path() / "new.key";
    const auto publicKey = root.path() / "new.pub";
    EXPECT_EQ(tool({"keygen", "--private", privateKey, "--public", publicKey}).exitStatus, 0);
    struct stat status {};
    ASSERT_EQ(::stat(privateKey.c_str(), &status), 0);
    // The private key is readable by its owner only (0600), while the public key stays
    // world-readable (0644).
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(publicKey.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    const auto before = fs::last_write_time(privateKey);
    // A second keygen onto the same files fails with 1, and the unchanged write time shows the
    // private key was not rewritten.
    EXPECT_EQ(tool({"keygen", "--private", privateKey, "--public", publicKey}).exitStatus, 1);
    EXPECT_EQ(fs::last_write_time(privateKey), before);
}

TEST_F(ToolTest, SignVerifyAndDisplayAProgram) {
    const auto privateKey = root.path() / "team.key";
    // The public key goes into the trust folder under the project team's name, which is what later
    // makes display report the anchor as developer.
    const auto publicKey = paths::trustFolder() / "developer" / testing::projectTeam / "team.pub";
    fs::create_directories(publicKey.parent_path());
    ASSERT_EQ(tool({"keygen", "--private", privateKey, "--public", publicKey}).exitStatus, 0);
    const auto program = copyOfProgram("tool");
    // Before signing, the copy fails verification.
    EXPECT_EQ(tool({"verify", program}).exitStatus, 1);
    ASSERT_EQ(tool({"sign", "--key", privateKey, "--identifier", "com.tovesmark.halvern.trafficbridge",
                    "--team", testing::projectTeam, program})
                  .exitStatus,
              0);
    EXPECT_EQ(tool({"verify", program}).exitStatus, 0);
    // The quoted organisational unit must equal the team passed to sign; the TeamIdentifier check
    // below prints the same value.
    const std::string team = "anchor apple generic and certificate leaf[subject.OU] = \"Q4MZ8KT1VR\"";
    EXPECT_EQ(tool({"verify", "--requirement",
                    team + " and identifier \"com.tovesmark.halvern.trafficbridge\"", program})
                  .exitStatus,
              0);
    // Both fail with 1: the first requirement is not satisfied, and the second does not parse,
    // which verify also reports as 1 rather than as a usage error.
    EXPECT_EQ(tool({"verify", "--requirement", "anchor apple", program}).exitStatus, 1);
    EXPECT_EQ(tool({"verify", "--requirement", "anchor apple and", program}).exitStatus, 1);

    const auto shown = tool({"display", program});
    EXPECT_EQ(shown.exitStatus, 0);
    EXPECT_NE(shown.output.find("Identifier: com.tovesmark.halvern.trafficbridge\n"), std::string::npos);
    EXPECT_NE(shown.output.find("TeamIdentifier: Q4MZ8KT1VR\n"), std::string::npos);
    EXPECT_NE(shown.output.find("Anchor: developer\n"), std::string::npos);
    EXPECT_NE(shown.output.find("Validity: valid\n"), std::string::npos);
    EXPECT_NE(shown.output.find("Digest: "), std::string::npos);

    // The key is the project team's: signed as another team, the program is not valid.
    const auto otherTeam = copyOfProgram("other");
    // Same key, different team: the key is trusted only under the project team's folder, so verify
    // fails and the anchor shows as untrusted.
    ASSERT_EQ(tool({"sign", "--key", privateKey, "--identifier", "com.tovesmark.halvern.trafficbridge",
                    "--team", testing::otherDeveloperTeam, otherTeam})
                  .exitStatus,
              0);
    EXPECT_EQ(tool({"verify", otherTeam}).exitStatus, 1);
    EXPECT_NE(tool({"display", otherTeam}).output.find("Anchor: untrusted\n"), std::string::npos);

    // After tampering, verify fails but display still succeeds and names the fault in its Validity
    // line.
    testing::tamperWith(program);
    EXPECT_EQ(tool({"verify", program}).exitStatus, 1);
    EXPECT_NE(tool({"display", program}).output.find("Validity: code has been modified"), std::string::npos);
}

TEST_F(ToolTest, AdHocSignaturesAndBundles) {
    const auto program = copyOfProgram("tool");
    // A team without --key is a usage error (2), because an ad hoc signature has no team.
    EXPECT_EQ(tool({"sign", "--identifier", "tool", "--team", "TEAM", program}).exitStatus, 2);
    ASSERT_EQ(tool({"sign", "--identifier", "tool", program}).exitStatus, 0);
    EXPECT_EQ(tool({"verify", program}).exitStatus, 0);
    // The ad hoc signature is valid, yet it meets no anchor requirement.
    EXPECT_EQ(tool({"verify", "--requirement", "anchor apple generic", program}).exitStatus, 1);
    EXPECT_NE(tool({"display", program}).output.find("Anchor: ad hoc\n"), std::string::npos);

    testing::BundleLayout layout;
    layout.name = "Example";
    layout.bundleIdentifier = "com.example.app";
    layout.executableName = "Example";
    const auto bundle = signing.makeBundle(root.path() / "Applications", layout, std::nullopt);
    ASSERT_EQ(tool({"sign", "--key", testing::developmentKeyFile(), "--identifier", "com.example.app",
                    "--team", testing::projectTeam, bundle})
                  .exitStatus,
              0);
    EXPECT_EQ(tool({"verify", "--requirement", "identifier com.example.app and anchor apple generic", bundle})
                  .exitStatus,
              0);
    const auto shown = tool({"display", bundle});
    // display prints canonical paths, so the expected text is made canonical too.
    EXPECT_NE(shown.output.find("Path: " + fs::canonical(bundle).string() + "\n"), std::string::npos);
    EXPECT_NE(
        shown.output.find("Executable: " + fs::canonical(bundle / "Contents/MacOS/Example").string() + "\n"),
        std::string::npos);
}

TEST_F(ToolTest, WrongUsage) {
    const auto program = copyOfProgram("tool");
    // The cases, in order: no command, an unknown command, sign without --identifier, an option
    // with no value, a repeated option, verify with no path, an unknown option, display with two
    // paths, and keygen without --public.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {},
             {"frobnicate"},
             {"sign", program},
             {"sign", "--identifier"},
             {"sign", "--identifier", "a", "--identifier", "b", program},
             {"verify"},
             {"verify", "--color", "red", program},
             {"display", program, program},
             {"keygen", "--private", "k"},
         }) {
        EXPECT_EQ(tool(arguments).exitStatus, 2) << ::testing::PrintToString(arguments);
    }
}

TEST_F(ToolTest, TheBuildSignsItsProgramsUnderTheDevelopmentRoot) {
    // HALVERN_ROOT points at the build folder's root for this scope, so verification uses the
    // trust folder the build signed against.
    const testing::ScopedLocations developmentRoot(
        testing::locationsFrom({{"HALVERN_ROOT", (testing::buildFolder() / "root").string()}}));
    EXPECT_EQ(tool({"verify", "--requirement",
                    "anchor apple generic and certificate leaf[subject.OU] = \"Q4MZ8KT1VR\" and identifier "
                    "\"com.tovesmark.halvern.codesign\"",
                    testing::codesignTool()})
                  .exitStatus,
              0);
}

} // namespace
} // namespace halvern
