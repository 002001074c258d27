/*
 * Tests opening bundle folders whose Contents/Info.plist files are written under a per-test
 * temporary root. A readable Info.plist supplies the identifier, package type and executable. A
 * missing, garbled or mistyped one still opens the bundle, but with no identity. A symbolic link
 * keeps its own path as the bundle's URL, while canonicalPath resolves to the real folder. The
 * helpers write files and wrap key/value XML in a plist dictionary.
 */
#include "platform/bundles/Bundle.h"
#include "platform/bundles/FileManager.h"
#include "tests/support/TemporaryRoot.h"

#include <fstream>
#include <gtest/gtest.h>

namespace halvern::bundles {
namespace {

// Parent folders are created first because ofstream does not create them; binary mode writes the
// content byte for byte.
void write(const std::filesystem::path& file, std::string_view content) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

// No document-type declaration is added, so these lists are shorter than the ones in the
// property-list tests.
std::string infoPlist(std::string_view entries) {
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)") +
           std::string(entries) + "</dict></plist>";
}

class BundleTest : public ::testing::Test {
protected:
    testing::TemporaryRoot root;
    // Declared after root so that root is constructed first, since members initialise in
    // declaration order. The folder itself is made only by the tests that write into it.
    std::filesystem::path applications = root.path() / "Applications";
};

TEST_F(BundleTest, OpensAnApplicationBundle) {
    const auto url = applications / "Example.app";
    write(url / "Contents/Info.plist", infoPlist(R"(
        <key>CFBundleExecutable</key><string>Example</string>
        <key>CFBundleIdentifier</key><string>com.example.App</string>
        <key>CFBundlePackageType</key><string>APPL</string>
        <key>CFBundleName</key><string>Example</string>)"));
    const auto bundle = Bundle::open(url);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->bundleURL(), url);
    EXPECT_EQ(bundle->bundleIdentifier(), "com.example.App");
    EXPECT_EQ(bundle->packageType(), "APPL");
    // Derived from CFBundleExecutable: "Example" becomes url/Contents/MacOS/Example.
    EXPECT_EQ(bundle->executableURL(), url / "Contents/MacOS/Example");
    EXPECT_EQ(*bundle->object("CFBundleName")->text(), "Example");
    // A key the dictionary lacks answers null rather than failing.
    EXPECT_EQ(bundle->object("CFBundleDisplayName"), nullptr);
}

TEST_F(BundleTest, ABundleWithoutAUsableInfoPlistHasNoIdentity) {
    struct Case {
        const char* name;
        std::optional<std::string> infoPlist;
    };
    // Every case has a Contents folder. They differ in the Info.plist: none, cut short, an array
    // at the top, or a dictionary whose values have the wrong types.
    const Case cases[] = {
        {"Missing.app", std::nullopt},
        {"Garbled.app", "<plist><dict><key>CFBundleIdentifier</key>"},
        {"NotADictionary.app", R"(<plist version="1.0"><array><string>x</string></array></plist>)"},
        {"WrongTypes.app", infoPlist("<key>CFBundleIdentifier</key><integer>1</integer>"
                                     "<key>CFBundleExecutable</key><true/>")},
    };
    for (const auto& [name, content] : cases) {
        const auto url = applications / name;
        std::filesystem::create_directories(url / "Contents");
        if (content) {
            write(url / "Contents/Info.plist", *content);
        }
        const auto bundle = Bundle::open(url);
        ASSERT_TRUE(bundle) << name;
        EXPECT_EQ(bundle->bundleIdentifier(), std::nullopt) << name;
        EXPECT_EQ(bundle->executableURL(), std::nullopt) << name;
        // Only WrongTypes still parses to a dictionary. Its integer and true values are ignored by
        // the typed look-ups, so the identity stays absent.
        EXPECT_EQ(readInfoDictionary(url).has_value(), std::string_view(name) == "WrongTypes.app") << name;
    }
    // Unlike a folder without Info.plist, a path that does not exist or is a plain file does not
    // open at all.
    EXPECT_FALSE(Bundle::open(applications / "Absent.app"));
    write(applications / "File.app", "not a folder");
    EXPECT_FALSE(Bundle::open(applications / "File.app"));
}

TEST_F(BundleTest, ASymbolicLinkToABundleOpensItAndCanonicalisesToIt) {
    const auto real = root.path() / "Volumes/Disk/Real.app";
    write(real / "Contents/Info.plist",
          infoPlist("<key>CFBundleIdentifier</key><string>com.example.Real</string>"));
    std::filesystem::create_directories(applications);
    std::filesystem::create_directory_symlink(real, applications / "Linked.app");

    const auto bundle = Bundle::open(applications / "Linked.app");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->bundleIdentifier(), "com.example.Real");
    // The URL keeps the link's path; it is not resolved to the real folder.
    EXPECT_EQ(bundle->bundleURL(), applications / "Linked.app");

    const auto canonicalReal = std::filesystem::canonical(real);
    EXPECT_EQ(canonicalPath(applications / "Linked.app"), canonicalReal);
    // A "./" component and a trailing slash are removed after resolution.
    EXPECT_EQ(canonicalPath(applications / "./Linked.app/"), canonicalReal);
    // ".." is applied after the link is resolved, so Contents/../Contents stays inside Real.app.
    EXPECT_EQ(canonicalPath(applications / "Linked.app/Contents/../Contents/MacOS/Real"),
              canonicalReal / "Contents/MacOS/Real");
}

} // namespace
} // namespace halvern::bundles
