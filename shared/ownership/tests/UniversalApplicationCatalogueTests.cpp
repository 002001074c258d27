/*
 * Exercises the application catalogue's folder scan, descriptor building, executable listing,
 * service parsing, deduplication and loading of a published catalogue, using bundles that the
 * test-support signing helper makes inside a temporary root. Each fixture test gets a fresh
 * TemporaryRoot with a TestSigning bound to it, so every bundle a test makes lives under that
 * root. The tests expect a descriptor only for a bundle of package type APPL whose signature
 * verifies under a trusted identity and whose identifier matches the signed one. They also expect
 * a catalogue stored in the application group's defaults to be read whole, and each entry to keep
 * only what the bundle's own sealed signature confirms.
 */
#include "shared/ownership/UniversalApplicationCatalogue.h"
#include "platform/bundles/FileManager.h"
#include "platform/defaults/Defaults.h"
#include "platform/paths/Paths.h"
#include "foundation/JsonDocument.h"
#include "tests/support/Signing.h"

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>

namespace halvern {
namespace {

namespace fs = std::filesystem;
using namespace halvern::testing;

// A development-key identity with `projectTeam` as its team; descriptors of bundles signed this
// way are expected to report that team.
const TestIdentity developer(const std::string& identifier) {
    return {TestKey::development, identifier, projectTeam};
}

// Uses one name for both the bundle and its executable, so the main executable sits at
// Contents/MacOS/<name>.
BundleLayout bundleLayout(std::string name, std::string bundleIdentifier) {
    BundleLayout layout;
    // This copy must come before the move on the next line, because a moved-from string has an
    // unspecified value.
    layout.executableName = name;
    layout.name = std::move(name);
    layout.bundleIdentifier = std::move(bundleIdentifier);
    return layout;
}

// Writes a small shell script, creating parent folders first, then sets its permission bits; the
// default owner_all includes the execute bit, and passing read and write only yields a regular
// file that is not executable.
void makeExecutable(const fs::path& file, fs::perms permissions = fs::perms::owner_all) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n";
    fs::permissions(file, permissions);
}

// Fixture whose `root` is declared before `signing`, so the root is constructed first and
// destroyed last, outliving the helper that writes into it.
class UniversalApplicationCatalogue : public ::testing::Test {
protected:
    fs::path applications() const { return root.path() / "Applications"; }

    // Stores `value` under universalApplicationCatalogKey in the application group's suite, where
    // loadPersistedCatalog reads; ASSERT_TRUE inside this void helper returns only from the
    // helper, so the calling test keeps running.
    void storeCatalogue(const defaults::Value& value) {
        ASSERT_TRUE(defaults::Defaults::suite(paths::applicationGroupIdentifier)
                        ->set(value, universalApplicationCatalogKey));
    }
    // Wraps the text as a Data value; the last step of the published-catalogue test stores the
    // same JSON as a string and expects nothing to load.
    void storeCatalogueText(std::string_view text) {
        storeCatalogue(defaults::Data(text.begin(), text.end()));
    }

    TemporaryRoot root;
    TestSigning signing{root};
};

// The expected result is byte-ordered by path: "Top" < "Upper.APP" < "Utilities/…", since 'T' <
// 'U' and 'p' < 't'.
TEST_F(UniversalApplicationCatalogue, ApplicationBundlesAreFoundWithoutEnteringBundlesOrHiddenFolders) {
    const auto top = signing.makeBundle(applications(), bundleLayout("Top", "com.example.top"), std::nullopt);
    const auto nested = signing.makeBundle(applications() / "Utilities",
                                           bundleLayout("Nested", "com.example.nested"), std::nullopt);
    // A bundle inside another bundle's LoginItems must not be listed, so the scan does not enter a
    // bundle it has found.
    signing.makeBundle(top / "Contents/Library/LoginItems", bundleLayout("Inner", "com.example.inner"),
                       std::nullopt);
    // A bundle under a dot-folder is also expected to be skipped.
    signing.makeBundle(applications() / ".hidden", bundleLayout("Hidden", "com.example.hidden"),
                       std::nullopt);
    // An empty folder with an upper-case .APP extension is still listed, so the extension match
    // ignores letter case and does not look inside.
    fs::create_directories(applications() / "Upper.APP");

    const auto found = applicationBundles(applications());
    EXPECT_EQ(found, (std::vector<fs::path>{top, applications() / "Upper.APP", nested}));
    // A missing folder gives an empty list rather than a failure.
    EXPECT_TRUE(applicationBundles(root.path() / "missing").empty());
}

TEST_F(UniversalApplicationCatalogue, DescriptorOfASignedApplication) {
    auto layout = bundleLayout("Studio", "com.example.studio");
    // CFBundleName differs from the folder name, so the display name below must come from this
    // key.
    layout.otherTexts["CFBundleName"] = "Studio Pro";
    const auto bundle = signing.makeBundle(applications(), layout, developer("com.example.studio"));
    makeExecutable(bundle / "Contents/Library/LaunchServices/com.example.helperd");
    makeExecutable(bundle / "Contents/MacOS/Tools/convert");
    // Regular files without an execute bit are left out of executableRelativePaths.
    makeExecutable(bundle / "Contents/MacOS/notes.txt", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(bundle / "Contents/MacOS/Folder");
    // Neither this subfolder nor the symbolic link pointing to the main executable appears among
    // the executables.
    fs::create_symlink(bundle / "Contents/MacOS/Studio", bundle / "Contents/MacOS/link");
    // The login item's executable is absent from the expected list, so executables of an inner
    // bundle are not collected.
    signing.makeBundle(bundle / "Contents/Library/LoginItems", bundleLayout("Login", "com.example.login"),
                       std::nullopt);

    const auto descriptor = makeDescriptor(bundle);
    ASSERT_TRUE(descriptor);
    // Both the owner path and the main executable path are built from the bundle's canonical path,
    // not from the path it was created under.
    EXPECT_EQ(descriptor->owner,
              (ApplicationOwner{"com.example.studio", bundles::canonicalPath(bundle).string()}));
    EXPECT_EQ(descriptor->displayName, "Studio Pro");
    EXPECT_EQ(descriptor->mainExecutablePath,
              bundles::canonicalPath(bundle).string() + "/Contents/MacOS/Studio");
    // The paths are relative to the bundle and sorted, covering LaunchServices and the MacOS tree,
    // including the subfolder Tools.
    EXPECT_EQ(descriptor->executableRelativePaths,
              (std::vector<std::string>{"Contents/Library/LaunchServices/com.example.helperd",
                                        "Contents/MacOS/Studio", "Contents/MacOS/Tools/convert"}));
    EXPECT_EQ(descriptor->teamIdentifier, projectTeam);
    EXPECT_TRUE(descriptor->designatedRequirementData);
    EXPECT_FALSE(descriptor->isAppleSigned);
    // The layout declares no privileged executables, so there are no declared services.
    EXPECT_TRUE(descriptor->declaredServices.empty());

    // Signed with the platform key and no team, and without CFBundleName, so the display name
    // falls back to the folder name "Maps".
    const auto platform = signing.makeBundle(applications(), bundleLayout("Maps", "com.apple.Maps"),
                                             TestIdentity{TestKey::platform, "com.apple.Maps", std::nullopt});
    const auto apple = makeDescriptor(platform);
    ASSERT_TRUE(apple);
    EXPECT_TRUE(apple->isAppleSigned);
    EXPECT_EQ(apple->teamIdentifier, std::nullopt);
    EXPECT_EQ(apple->displayName, "Maps");
}

TEST_F(UniversalApplicationCatalogue, BundlesThatDoNotQualifyGiveNoDescriptor) {
    // Makes a bundle named `name` with identifier com.example.<name>, signed as `identity` or left
    // unsigned when it is nullopt.
    const auto signedAs = [&](const std::string& name, const std::optional<TestIdentity>& identity) {
        return signing.makeBundle(applications(), bundleLayout(name, "com.example." + name), identity);
    };
    auto framework = bundleLayout("Kit", "com.example.Kit");
    framework.packageType = "FMWK";
    auto noType = bundleLayout("Typeless", "com.example.Typeless");
    noType.packageType = "";

    const auto renamed = signedAs("Renamed", developer("com.example.Renamed"));
    // Replaces Info.plist after signing with a different CFBundleIdentifier, so the identifier on
    // disk no longer matches the signed one.
    writeInfoPlist(renamed / "Contents/Info.plist", {{"CFBundleExecutable", "Renamed"},
                                                     {"CFBundleIdentifier", "com.example.Other"},
                                                     {"CFBundlePackageType", "APPL"}});
    const auto tampered = signedAs("Tampered", developer("com.example.Tampered"));
    tamperWith(tampered / "Contents/MacOS/Tampered");

    // Rejected in turn: a framework package type, an empty package type, no signature, an ad hoc
    // signature, an untrusted key, the renamed identifier, the altered executable and a path that
    // does not exist.
    const fs::path rejected[] = {
        signing.makeBundle(applications(), framework, developer("com.example.Kit")),
        signing.makeBundle(applications(), noType, developer("com.example.Typeless")),
        signedAs("Unsigned", std::nullopt),
        signedAs("AdHoc", TestIdentity::adHoc("com.example.AdHoc")),
        signedAs("Untrusted", TestIdentity{TestKey::untrusted, "com.example.Untrusted", projectTeam}),
        renamed,
        tampered,
        root.path() / "missing.app",
    };
    for (const auto& bundle : rejected) {
        // Streaming the path makes a failure report which bundle was wrongly accepted.
        EXPECT_FALSE(makeDescriptor(bundle)) << bundle;
    }
}

TEST_F(UniversalApplicationCatalogue, DisplayNameFallsBackToTheFolderName) {
    // bundleLayout sets no CFBundleName, so the folder name, spaces included, must become the
    // display name.
    const auto bundle = signing.makeBundle(applications(), bundleLayout("My Great App", "com.example.great"),
                                           developer("com.example.great"));
    const auto descriptor = makeDescriptor(bundle);
    ASSERT_TRUE(descriptor);
    EXPECT_EQ(descriptor->displayName, "My Great App");
}

TEST_F(UniversalApplicationCatalogue, RelativeExecutablePathsLoseOnlyTheLeadingBundlePath) {
    // The bundle's own path repeated inside it must survive in the relative path.
    const auto bundle = root.path() / "Plain";
    // For a bundle at /tmp/x/Plain this gives /tmp/x/Plain/Contents/MacOS/tmp/x/Plain/tool;
    // removing every occurrence of the bundle path instead of only the prefix would also cut the
    // inner copy.
    const auto inner = bundle / "Contents/MacOS" / bundle.relative_path() / "tool";
    makeExecutable(inner);
    EXPECT_EQ(bundleExecutablePaths(bundle),
              std::vector<std::string>{"Contents/MacOS/" + bundle.relative_path().string() + "/tool"});
}

// If the whole list were sorted first and then cut, the 256 kept would be tool000 to tool255 and
// Main would be lost; expecting Main last shows that the cap applies while collecting and the kept
// paths are sorted afterwards.
TEST_F(UniversalApplicationCatalogue, ExecutablesAreCappedBeforeSorting) {
    const auto bundle = root.path() / "Many.app";
    for (int i = 0; i < 300; ++i) {
        makeExecutable(bundle / "Contents/Library/LaunchServices" / fmt::format("tool{:03}", i));
    }
    makeExecutable(bundle / "Contents/MacOS/Main");
    const auto paths = bundleExecutablePaths(bundle);
    ASSERT_EQ(paths.size(), 256u);
    EXPECT_EQ(paths.front(), "Contents/Library/LaunchServices/tool000");
    EXPECT_EQ(paths.back(), "Contents/MacOS/Main");
}

// Reads SMPrivilegedExecutables from an Info dictionary: text pairs sorted by identifier, with
// entries dropped when their identifier or requirement is empty.
TEST(DeclaredPrivilegedServices, ReadsTextPairsOrNothing) {
    using bundles::Dictionary;
    const Dictionary declared{
        {"SMPrivilegedExecutables", Dictionary{{"com.example.b", "identifier \"com.example.b\""},
                                               {"com.example.a", "anchor apple generic"},
                                               {"", "anchor apple"},
                                               {"com.example.empty", ""}}}};
    EXPECT_EQ(declaredPrivilegedServices(declared),
              (std::vector<DeclaredApplicationService>{{"com.example.a", "anchor apple generic"},
                                                       {"com.example.b", "identifier \"com.example.b\""}}));
    const Dictionary oneNumber{
        {"SMPrivilegedExecutables", Dictionary{{"com.example.a", "anchor apple"}, {"com.example.b", 7}}}};
    EXPECT_TRUE(declaredPrivilegedServices(oneNumber).empty());
    // A value that is not a dictionary, or a missing key, also gives nothing.
    EXPECT_TRUE(declaredPrivilegedServices(Dictionary{{"SMPrivilegedExecutables", "com.example.a"}}).empty());
    EXPECT_TRUE(declaredPrivilegedServices(Dictionary{}).empty());
}

// A minimal descriptor for a given owner, whose main executable path is derived from the owner
// path, e.g. "/Applications/B.app/Contents/MacOS/App".
UniversalApplicationDescriptor described(std::string identifier, std::string path, std::string name = "App") {
    UniversalApplicationDescriptor descriptor;
    descriptor.owner = {std::move(identifier), std::move(path)};
    descriptor.displayName = std::move(name);
    descriptor.mainExecutablePath = descriptor.owner.path + "/Contents/MacOS/App";
    return descriptor;
}

// Owners are compared by identifier and then by path, byte-wise, so "Com.example.z" sorts first
// ('C' < 'c'), and the two A entries follow in path order. For the duplicate B the first one
// ("first") is kept. The result is already unique and sorted, so uniqueSortedDescriptors must
// return it unchanged.
TEST(DeduplicatedDescriptors, FirstOfEachOwnerInOwnerOrder) {
    const std::vector<UniversalApplicationDescriptor> input{
        described("com.example.b", "/Applications/B.app", "first"),
        described("com.example.a", "/Users/me/Applications/A.app"),
        described("com.example.b", "/Applications/B.app", "second"),
        described("com.example.a", "/Applications/A.app"),
        described("Com.example.z", "/Applications/Z.app"),
    };
    const auto output = deduplicatedDescriptors(input);
    ASSERT_EQ(output.size(), 4u);
    EXPECT_EQ(output[0].owner.bundleIdentifier, "Com.example.z");
    EXPECT_EQ(output[1].owner.path, "/Applications/A.app");
    EXPECT_EQ(output[2].owner.path, "/Users/me/Applications/A.app");
    EXPECT_EQ(output[3].displayName, "first");
    EXPECT_EQ(uniqueSortedDescriptors(output), output);
}

TEST_F(UniversalApplicationCatalogue, PublishedCatalogueIsUsedWholeOrNotAtAll) {
    // Nothing stored yet means an empty catalogue.
    EXPECT_TRUE(loadPersistedCatalog().empty());

    const auto pathOf = [&](const std::string& name) {
        const auto bundle = signing.makeBundle(applications(), bundleLayout(name, "com.example." + name),
                                               developer("com.example." + name));
        // Canonical paths are used because a loaded entry has to match the bundle that is found on
        // disk.
        return bundles::canonicalPath(bundle).string();
    };
    const auto a = pathOf("a");
    const auto b = pathOf("b");
    // Encodes the duplicate B entry after the first one, so loading must keep the first, named
    // "App", and order the A entry before it.
    const auto valid = json::encode(std::vector{described("com.example.b", b), described("com.example.a", a),
                                                described("com.example.b", b, "duplicate")});
    ASSERT_TRUE(valid);
    storeCatalogueText(*valid);
    const auto loaded = loadPersistedCatalog();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].owner.bundleIdentifier, "com.example.a");
    EXPECT_EQ(loaded[1].displayName, "App");

    // Dropping a required key from a single entry, like "[]", "{}" and malformed JSON, must empty
    // the whole load instead of skipping only that entry.
    auto oneBroken = *json::parse(*valid);
    oneBroken[1].erase("displayName");
    const std::string unreadable[] = {"[]", "{}", "[{]", oneBroken.dump()};
    for (const auto& text : unreadable) {
        storeCatalogueText(text);
        EXPECT_TRUE(loadPersistedCatalog().empty()) << text;
    }
    // The same valid JSON stored as a string rather than as data is not read.
    storeCatalogue(std::string(*valid));
    EXPECT_TRUE(loadPersistedCatalog().empty());
}

TEST_F(UniversalApplicationCatalogue, APublishedClaimCountsOnlyWhereTheBundlesOwnSignatureSaysTheSame) {
    // This requirement is sealed into the bundle's signature through the layout below; the second
    // service is never signed.
    const DeclaredApplicationService helperd{
        "com.example.allowed.helperd", "anchor apple generic and identifier \"com.example.allowed.helperd\""};
    const DeclaredApplicationService attacker{"com.example.attacker", "anchor apple generic"};
    auto layout = bundleLayout("Allowed", "com.example.allowed");
    layout.privilegedExecutables = {{helperd.identifier, helperd.requirement}};
    const auto allowed = signing.makeBundle(applications(), layout, developer("com.example.allowed"));
    const auto path = bundles::canonicalPath(allowed).string();

    // What the application's own signature says, and what a program of the user's published besides.
    auto claimed = described("com.example.allowed", path, "Allowed");
    // Every field of this entry other than the owner and the display name disagrees with the
    // bundle's signature or contents, and the assertions below expect each one to be replaced or
    // filtered.
    claimed.declaredServices = {helperd, attacker};
    claimed.executableRelativePaths = {"Contents/Library/LaunchServices/com.example.allowed.helperd",
                                       "Contents/Library/LaunchServices/com.example.attacker",
                                       "Contents/MacOS/Allowed", "Contents/MacOS/attacker"};
    claimed.teamIdentifier = "ATTACKER01";
    claimed.isAppleSigned = true;
    claimed.mainExecutablePath = "/home/user/attacker";
    // The Info.plist on disk may say what it likes: the sealed copy counts.
    writeInfoPlist(allowed / "Contents/Info.plist",
                   {{"CFBundleExecutable", "Allowed"},
                    {"CFBundleIdentifier", "com.example.allowed"},
                    {"CFBundlePackageType", "APPL"}},
                   {{helperd.identifier, helperd.requirement}, {attacker.identifier, attacker.requirement}});

    // Descriptors that no signed application confirms at all.
    const auto adHoc = signing.makeBundle(applications(), bundleLayout("Loose", "com.example.loose"),
                                          TestIdentity::adHoc("com.example.loose"));
    const auto unsignedBundle =
        signing.makeBundle(applications(), bundleLayout("Bare", "com.example.bare"), std::nullopt);
    const auto untrusted =
        signing.makeBundle(applications(), bundleLayout("Forged", "com.example.forged"),
                           TestIdentity{TestKey::untrusted, "com.example.forged", projectTeam});
    // Entries whose owner no trusted, matching signature confirms: ad hoc, unsigned, an untrusted
    // key, a wrong identifier, a path inside the bundle and a missing bundle. They are dropped one
    // by one, while the confirmed entry is still loaded.
    const std::vector<UniversalApplicationDescriptor> unconfirmed = {
        described("com.example.loose", bundles::canonicalPath(adHoc).string()),
        described("com.example.bare", bundles::canonicalPath(unsignedBundle).string()),
        described("com.example.forged", bundles::canonicalPath(untrusted).string()),
        described("com.example.other", path), // another identifier than the signature's
        described("com.example.allowed", path + "/Contents/MacOS/Allowed"),
        described("com.example.gone", (applications() / "Gone.app").string()),
    };
    auto published = unconfirmed;
    published.push_back(claimed);
    const auto text = json::encode(published);
    ASSERT_TRUE(text);
    storeCatalogueText(*text);

    const auto loaded = loadPersistedCatalog();
    ASSERT_EQ(loaded.size(), 1u);
    const auto& confirmed = loaded[0];
    EXPECT_EQ(confirmed.owner, claimed.owner);
    EXPECT_EQ(confirmed.displayName, "Allowed");
    // Only the service sealed at signing time survives; the Info.plist rewritten on disk with a
    // second service is ignored.
    EXPECT_EQ(confirmed.declaredServices, std::vector{helperd});
    // Only executables the bundle actually holds remain; the claimed paths that are not in the
    // bundle are gone.
    EXPECT_EQ(confirmed.executableRelativePaths,
              (std::vector<std::string>{"Contents/Library/LaunchServices/com.example.allowed.helperd",
                                        "Contents/MacOS/Allowed"}));
    // Team, Apple-signed flag and main executable path are taken from the signature and the
    // bundle, not from the published values.
    EXPECT_EQ(confirmed.teamIdentifier, projectTeam);
    EXPECT_FALSE(confirmed.isAppleSigned);
    EXPECT_EQ(confirmed.mainExecutablePath, path + "/Contents/MacOS/Allowed");
    EXPECT_TRUE(confirmed.designatedRequirementData);

    // A scan, too, takes the services the signature seals.
    const auto scanned = makeDescriptor(allowed);
    ASSERT_TRUE(scanned);
    EXPECT_EQ(scanned->declaredServices, std::vector{helperd});
}

// Bundles in the home folder's Applications, in System/Applications and in Applications are all
// expected; the ad hoc one is not, and the result is in identifier order.
TEST_F(UniversalApplicationCatalogue, ScanCoversEveryApplicationFolder) {
    signing.makeBundle(paths::homeFolder() / "Applications", bundleLayout("Notes", "com.example.notes"),
                       developer("com.example.notes"));
    signing.makeBundle(root.path() / "System/Applications", bundleLayout("Mail", "com.apple.mail"),
                       TestIdentity{TestKey::platform, "com.apple.mail", std::nullopt});
    signing.makeBundle(applications(), bundleLayout("Draw", "com.example.draw"),
                       developer("com.example.draw"));
    signing.makeBundle(applications(), bundleLayout("Loose", "com.example.loose"),
                       TestIdentity::adHoc("com.example.loose"));
    const auto scanned = scanInstalledApplications();
    std::vector<std::string> identifiers;
    for (const auto& descriptor : scanned) {
        identifiers.push_back(descriptor.owner.bundleIdentifier);
    }
    EXPECT_EQ(identifiers,
              (std::vector<std::string>{"com.apple.mail", "com.example.draw", "com.example.notes"}));
}

} // namespace
} // namespace halvern
