/*
 * Tests folder enumeration, package detection, item attributes and path canonicalisation against
 * items created under a temporary root. The fixture's file and folder helpers create items
 * relative to base, including their parents. relativeItems maps each enumerated entry's URL to a
 * path relative to base, keeping enumeration order, so whole listings can be compared as string
 * lists. The CanonicalPath test works on the canonical form of a fresh root so that expected paths
 * hold no links.
 */
#include "platform/bundles/FileManager.h"
#include "tests/support/TemporaryRoot.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace halvern::bundles {
namespace {

class FileManagerTest : public ::testing::Test {
protected:
    // Writes one byte, which is why the attributes test expects a size of 1.
    void file(const std::filesystem::path& relative) {
        std::filesystem::create_directories((base / relative).parent_path());
        std::ofstream(base / relative) << "x";
    }
    void folder(const std::filesystem::path& relative) {
        std::filesystem::create_directories(base / relative);
    }

    // The enumerated items as paths relative to the base, in enumeration order.
    std::vector<std::string> relativeItems(EnumerationOptions options) {
        std::vector<std::string> items;
        for (const auto& entry : enumerate(base, options)) {
            items.push_back(entry.url.lexically_relative(base).string());
        }
        return items;
    }

    testing::TemporaryRoot root;
    std::filesystem::path base = root.path() / "Applications";
};

// Hidden items start with a dot. Packages are listed but not entered: Kit.framework appears
// without its Versions, and Tool.APP without its Contents even though its extension is in
// capitals.
TEST_F(FileManagerTest, EnumerationSkipsHiddenItemsAndDoesNotEnterPackages) {
    file("Example.app/Contents/Info.plist");
    file("Example.app/Contents/Library/LoginItems/Helper.app/Contents/Info.plist");
    file("Utilities/Tool.APP/Contents/Info.plist");
    file("Utilities/notes.txt");
    file(".hidden/Secret.app/Contents/Info.plist");
    file("Utilities/.DS_Store");
    folder("Kit.framework/Versions");

    EXPECT_EQ(relativeItems({.skipsHiddenFiles = true, .skipsPackageDescendants = true}),
              (std::vector<std::string>{"Example.app", "Kit.framework", "Utilities", "Utilities/Tool.APP",
                                        "Utilities/notes.txt"}));

    // Without the options everything is listed, each folder's contents right after it.
    const auto all = relativeItems({});
    EXPECT_EQ(all.front(), ".hidden");
    // Traced count: .hidden contributes 4 items, Example.app with its nested helper 8,
    // Kit.framework 2 and Utilities 6, for 20 in all.
    EXPECT_EQ(all.size(), 20u);
    EXPECT_NE(std::find(all.begin(), all.end(),
                        "Example.app/Contents/Library/LoginItems/Helper.app/Contents/Info.plist"),
              all.end());
}

// Loop points back at Links itself, so entering links would never end. Linked.app and Folder point
// to real folders that would otherwise be listed again.
TEST_F(FileManagerTest, SymbolicLinksAreListedButNotEntered) {
    file("Elsewhere/Real.app/Contents/Info.plist");
    folder("Links");
    std::filesystem::create_directory_symlink(base / "Elsewhere/Real.app", base / "Links/Linked.app");
    std::filesystem::create_directory_symlink(base / "Elsewhere", base / "Links/Folder");
    std::filesystem::create_symlink(base / "Links", base / "Links/Loop");

    const auto entries =
        enumerate(base / "Links", {.skipsHiddenFiles = true, .skipsPackageDescendants = true});
    // Only the three links are listed. Each reports neither directory nor regular file, because
    // the link itself is described.
    ASSERT_EQ(entries.size(), 3u);
    for (const auto& entry : entries) {
        EXPECT_FALSE(entry.isDirectory) << entry.url;
        EXPECT_FALSE(entry.isRegularFile) << entry.url;
    }
    // The second of Folder, Linked.app and Loop.
    EXPECT_EQ(entries[1].url, base / "Links/Linked.app");
}

TEST_F(FileManagerTest, AFolderThatCannotBeEnumeratedGivesNothing) {
    // A missing folder and a regular file both give an empty listing rather than an error.
    EXPECT_TRUE(enumerate(base / "Missing", {}).empty());
    file("plain");
    EXPECT_TRUE(enumerate(base / "plain", {}).empty());
    // A process running as root bypasses permission checks, so the locked folder would still be
    // readable and the expectation would not hold.
    if (::geteuid() != 0) {
        // An unreadable folder inside is listed, its contents passed over, and the rest goes on.
        file("Locked/Inside.app/Contents/Info.plist");
        file("Open/Visible.app/Contents/Info.plist");
        std::filesystem::permissions(base / "Locked", std::filesystem::perms::none);
        const auto items = relativeItems({.skipsPackageDescendants = true});
        // Permissions are restored before checking, so the temporary root can remove Locked's
        // contents afterwards.
        std::filesystem::permissions(base / "Locked", std::filesystem::perms::owner_all);
        // Locked is listed but Inside.app is not. The file plain, made earlier in this test, is
        // still there.
        EXPECT_EQ(items, (std::vector<std::string>{"Locked", "Open", "Open/Visible.app", "plain"}));
    }
}

TEST_F(FileManagerTest, PackagesAreDirectoriesWithABundleExtension) {
    folder("A.app");
    folder("B.XPC");
    folder("C.appx");
    folder("D");
    file("E.app");
    // The extension is matched without regard to case (B.XPC) and only on a directory. C.appx, a
    // plain E.app file and a missing path are all refused.
    EXPECT_TRUE(isPackage(base / "A.app"));
    EXPECT_TRUE(isPackage(base / "B.XPC"));
    EXPECT_FALSE(isPackage(base / "C.appx"));
    EXPECT_FALSE(isPackage(base / "D"));
    EXPECT_FALSE(isPackage(base / "E.app"));
    EXPECT_FALSE(isPackage(base / "Missing.app"));
}

TEST_F(FileManagerTest, AttributesDescribeTheItemItself) {
    file("MacOS/Tool");
    std::filesystem::permissions(base / "MacOS/Tool", std::filesystem::perms(0750));
    std::filesystem::create_symlink(base / "MacOS/Tool", base / "MacOS/Link");

    const auto tool = attributesOfItem(base / "MacOS/Tool");
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->type, FileType::regular);
    EXPECT_EQ(tool->size, 1u);
    EXPECT_EQ(tool->posixPermissions, 0750u);
    // A real file has a nonzero file number; the symbolic-link check below relies on it differing
    // from the link's own.
    EXPECT_NE(tool->systemFileNumber, 0u);
    EXPECT_GT(tool->modificationDate, 1e9);

    const auto link = attributesOfItem(base / "MacOS/Link");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->type, FileType::symbolicLink);
    // The link's own file number and type are reported, not its target's.
    EXPECT_NE(link->systemFileNumber, tool->systemFileNumber);
    EXPECT_EQ(attributesOfItem(base / "MacOS")->type, FileType::directory);
    EXPECT_FALSE(attributesOfItem(base / "MacOS/Missing"));
}

TEST(CanonicalPath, ResolvesWhatExistsAndStandardisesTheRest) {
    testing::TemporaryRoot root;
    const auto real = std::filesystem::canonical(root.path());
    std::filesystem::create_directories(real / "a/b");
    std::filesystem::create_directory_symlink(real / "a/b", real / "link");
    const std::pair<std::filesystem::path, std::filesystem::path> cases[] = {
        {real / "link", real / "a/b"},
        {real / "link/", real / "a/b"},
        {real / "link/../b/./c", real / "a/b/c"}, // ".." is taken after the link is resolved
        {real / "missing/x/../y/", real / "missing/y"},
        {"/", "/"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(canonicalPath(input), expected) << input;
    }
}

} // namespace
} // namespace halvern::bundles
