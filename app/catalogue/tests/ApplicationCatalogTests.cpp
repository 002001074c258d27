/*
 * Exercises ApplicationCatalog against test bundles in a temporary root and a fake workspace. The
 * tests cover listing installed applications, and resolving owners from an observed-owner registry
 * or the workspace through an uptime-timed cache. They also cover merging published owners into
 * the shared stored registry, spacing and finishing catalogue publications, and the extension's
 * resolver attributing a privileged helper through the published catalogue. A test clock moves
 * uptime and the wall clock separately, so each timing check shows that only uptime counts.
 */
#include "app/catalogue/ApplicationCatalog.h"
#include "app/platform/test-support/QtTestSupport.h"
#include "app/platform/workspace/FakeWorkspace.h"
#include "extension/identity/ProcessIdentityResolver.h"
#include "extension/identity/tests/RunningProgram.h"
#include "platform/bundles/FileManager.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Clock.h"
#include "platform/paths/Paths.h"
#include "shared/ownership/ObservedOwnerRegistry.h"
#include "shared/ownership/UniversalApplicationCatalogue.h"
#include "tests/support/Signing.h"
#include "tests/support/TemporaryRoot.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <fstream>

namespace halvern {
namespace {

namespace fs = std::filesystem;
using namespace halvern::testing;

// Builds the code requirement a bundle declares for its privileged helper: the helper's identifier
// plus the project team in its leaf certificate, so a helper signed with that identifier and team
// meets it.
std::string helperRequirement() {
    return std::string("anchor apple generic and identifier \"com.example.helperd\" and "
                       "certificate leaf[subject.OU] = \"") +
           projectTeam + "\"";
}

class CatalogTest : public ::testing::Test {
protected:
    // Makes a bundle whose name and executable share one name, signed with the development key
    // under the given identifier and the project team.
    fs::path application(const fs::path& folder, const std::string& name, const std::string& identifier) {
        BundleLayout layout;
        layout.name = name;
        layout.bundleIdentifier = identifier;
        layout.executableName = name;
        return signing.makeBundle(folder, layout, TestIdentity{TestKey::development, identifier, projectTeam});
    }

    // Pumps events until the spy has seen at least count publications, failing the test if that
    // never happens.
    void waitForPublication(QSignalSpy& published, int count) {
        ASSERT_TRUE(processEventsUntil([&] { return published.count() >= count; }));
    }

    // Members are built in declaration order: signing needs root, and catalog needs workspace.
    TemporaryRoot root;
    TestSigning signing{root};
    app::FakeWorkspace workspace;
    ApplicationCatalog catalog{workspace};
};

TEST_F(CatalogTest, InstalledApplicationsOnePerIdentifierSortedByName) {
    const auto applications = root.path() / "Applications";
    application(applications, "beta", "com.example.beta");
    application(applications / "Utilities", "Alpha", "com.example.alpha");
    // A second com.example.beta in a home folder: the list keeps one row per identifier, and the
    // expected result keeps the one named beta.
    application(root.path() / "home/Applications", "Copy", "com.example.beta");
    // Inside another bundle: not an installed application of its own (the holder has no identifier).
    application(applications / "Holder.app/Contents", "Inner", "com.example.inner");
    BundleLayout loud;
    loud.name = "Loud";
    loud.bundleIdentifier = "com.example.loud";
    loud.executableName = "Loud";
    // Unsigned, then renamed to an upper-case extension, to show that the ".app" match ignores
    // case and that a signature is not needed to be listed.
    const auto upper = signing.makeBundle(applications, loud, std::nullopt);
    fs::rename(upper, applications / "Loud.APP");

    std::vector<std::string> names;
    for (const auto& found : catalog.installedApplications()) {
        names.push_back(found.name + "=" + found.id);
    }
    // Sorted ignoring case: plain byte order would put Loud before beta.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha=com.example.alpha", "beta=com.example.beta",
                                               "Loud=com.example.loud"}));
    // Identifiers already named are left out, so passing all three installed identifiers leaves
    // nothing to add.
    EXPECT_TRUE(catalog.applicationsToAdd({"com.example.alpha", "com.example.beta", "com.example.loud"})
                    .empty());
}

TEST_F(CatalogTest, OwnersFromTheRegistryOrTheWorkspaceCachedOnUptime) {
    dispatch::TestClock clock;
    const auto tool = application(root.path() / "Applications", "Tool", "com.example.tool");
    workspace.install("com.example.tool", tool);

    // An observation that is ambiguous or saw an unowned process is passed over.
    ObservedOwnerRegistry registry;
    registry.observations["com.example.helper"] = {ApplicationOwner{"com.example.tool", tool.string()}, false, false, {}};
    // The same owner with the second flag set: resolve passes this observation over.
    registry.observations["com.example.shared"] = {ApplicationOwner{"com.example.tool", tool.string()}, true, false, {}};
    catalog.publishObservedOwners(registry);
    EXPECT_EQ(catalog.resolve("com.example.helper")->id, "com.example.tool");
    EXPECT_EQ(catalog.resolve("com.example.shared"), std::nullopt);
    // An identifier missing from the registry goes to the workspace, which knows the installed
    // tool and its bundle path.
    EXPECT_EQ(catalog.resolve("com.example.tool")->url, tool);
    // The lookup is case-sensitive: the upper-cased identifier finds nothing.
    EXPECT_EQ(catalog.resolve("com.example.TOOL"), std::nullopt);

    // A miss is asked again after 2 s, a find after 60 s.
    const int before = workspace.lookups();
    EXPECT_EQ(catalog.cachedOwner("com.example.missing"), std::nullopt);
    EXPECT_TRUE(catalog.cachedOwner("com.example.tool"));
    clock.advance(1.5);
    catalog.cachedOwner("com.example.missing");
    catalog.cachedOwner("com.example.tool");
    // Trace: both entries were filled at uptime 0, and at 1.5 s neither the 2 s miss nor the 60 s
    // find has expired, so only those two lookups count.
    EXPECT_EQ(workspace.lookups(), before + 2);
    clock.moveWall(-3600); // the wall clock does not matter
    clock.advance(1);
    catalog.cachedOwner("com.example.missing");
    catalog.cachedOwner("com.example.tool");
    // At 2.5 s of uptime the miss has expired and is asked again, while the find has not; moving
    // the wall clock back an hour changed nothing.
    EXPECT_EQ(workspace.lookups(), before + 3);
    clock.advance(58);
    catalog.cachedOwner("com.example.tool");
    // At 60.5 s the find filled at 0 has expired; the miss, refilled at 2.5 s, is not asked here.
    EXPECT_EQ(workspace.lookups(), before + 4);

    // A full cache starts again; an unchanged registry keeps it, a changed one empties it.
    for (std::size_t index = catalog.ownerCacheSize(); index < ApplicationCatalog::ownerCacheCapacity; ++index) {
        catalog.cachedOwner("com.example.n" + std::to_string(index));
    }
    // One past ownerCacheCapacity: the full cache is emptied and then holds only this entry.
    catalog.cachedOwner("com.example.one-more");
    EXPECT_EQ(catalog.ownerCacheSize(), 1u);
    // An equal registry keeps cached owners; the changed flag below makes the registry differ and
    // empties the cache.
    catalog.publishObservedOwners(registry);
    EXPECT_EQ(catalog.ownerCacheSize(), 1u);
    registry.observations["com.example.helper"].sawUnowned = true;
    catalog.publishObservedOwners(registry);
    EXPECT_EQ(catalog.ownerCacheSize(), 0u);
}

TEST_F(CatalogTest, ObservedOwnersAreMergedIntoWhatIsStored) {
    UniversalOwnershipCandidate candidate;
    candidate.processKey = "com.example.helperd|/opt/helperd";
    candidate.observedProcessIdentifier = "com.example.helperd";
    candidate.observedExecutablePath = "/opt/helperd";
    candidate.candidateOwner = {"com.example.suite", "/Applications/Suite.app"};
    candidate.state = OwnershipCandidateState::suggested;

    // The user confirmed the candidate in the extension's copy meanwhile.
    ObservedOwnerRegistry stored;
    auto confirmed = candidate;
    confirmed.state = OwnershipCandidateState::userConfirmed;
    stored.ownershipCandidates[confirmed.id()] = confirmed;
    stored.observations["com.example.other"] = {ApplicationOwner{"com.example.other", "/Applications/Other.app"}, false,
                                                false, {}};
    ASSERT_TRUE(ObservedOwnerRegistry(stored).storeShared());

    ObservedOwnerRegistry received;
    received.ownershipCandidates[candidate.id()] = candidate;
    received.observations["com.example.helperd"] = {candidate.candidateOwner, false, false, {}};
    catalog.publishObservedOwners(received);
    // Waits for the background write, so the shared copy read next is the merged result.
    catalog.finishStoringOwners();

    const auto now = ObservedOwnerRegistry::readShared();
    ASSERT_TRUE(now);
    // The stored confirmation outlives the suggested state received for the same candidate id, and
    // observations from both sides are kept.
    EXPECT_EQ(now->ownershipCandidates.at(candidate.id()).state, OwnershipCandidateState::userConfirmed);
    EXPECT_TRUE(now->observations.contains("com.example.other"));
    EXPECT_TRUE(now->observations.contains("com.example.helperd"));
    // Only the shared copy is merged: the catalogue's own registry is exactly the one it was
    // given.
    EXPECT_EQ(catalog.observedOwnerRegistry(), received);
}

TEST_F(CatalogTest, PublicationsAreSpacedOnUptime) {
    dispatch::TestClock clock;
    application(root.path() / "Applications", "Tool", "com.example.tool");
    QSignalSpy published(&catalog, &ApplicationCatalog::universalCatalogPublished);
    catalog.publishUniversalCatalog();
    EXPECT_TRUE(catalog.isPublishingCatalog());
    // Ignored while the first publication runs, so the two calls give one signal.
    catalog.publishUniversalCatalog(); // one at a time
    waitForPublication(published, 1);
    ASSERT_EQ(loadPersistedCatalog().size(), 1u);

    application(root.path() / "Applications", "Viewer", "com.example.viewer");
    clock.moveWall(-7200); // setting the clock back holds nothing off
    // At 119 s of uptime after the last publication a new one is held back, even with the wall
    // clock two hours earlier.
    clock.advance(119);
    catalog.publishUniversalCatalog();
    EXPECT_FALSE(catalog.isPublishingCatalog());
    clock.advance(2);
    // At 121 s the held request starts on the catalogue's next call, here applicationsToAdd.
    catalog.applicationsToAdd({});
    EXPECT_TRUE(catalog.isPublishingCatalog());
    waitForPublication(published, 2);
    // Exactly two: the held request ran once.
    EXPECT_EQ(published.count(), 2);
    EXPECT_EQ(loadPersistedCatalog().size(), 2u);
}

// A catalogue that goes while its publication runs waits for it: no queue thread is left writing
// the group suite after its owner, or while the program ends.
TEST_F(CatalogTest, ACatalogueThatGoesWaitsForItsPublication) {
    application(root.path() / "Applications", "Tool", "com.example.tool");
    auto publishing = std::make_unique<ApplicationCatalog>(workspace);
    publishing->publishUniversalCatalog();
    ASSERT_TRUE(publishing->isPublishingCatalog());
    // Destroying the catalogue blocks until its publication is written, so the persisted catalogue
    // is complete right after reset.
    publishing.reset();
    EXPECT_EQ(loadPersistedCatalog().size(), 1u);
}

// The catalogue the app publishes is the one the extension reads: a signed helper of an application
// that runs from outside the application folders is attributed to it.
TEST_F(CatalogTest, TheExtensionAttributesAHelperThroughThePublishedCatalogue) {
    const auto image = root.path() / "mnt/image";
    BundleLayout layout;
    layout.name = "Suite";
    layout.bundleIdentifier = "com.example.suite";
    layout.executableName = "Suite";
    // Placed under mnt, outside any application folder, and left unsigned until its Info.plist is
    // rewritten.
    const auto suite = signing.makeBundle(image, layout, std::nullopt);
    {
        // Overwrites the Info.plist to declare the helper under SMPrivilegedExecutables with the
        // requirement built above.
        std::ofstream plist(suite / "Contents/Info.plist");
        plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                 "<key>CFBundleIdentifier</key><string>com.example.suite</string>"
                 "<key>CFBundleExecutable</key><string>Suite</string>"
                 "<key>CFBundlePackageType</key><string>APPL</string>"
                 "<key>CFBundleName</key><string>Suite</string>"
                 "<key>SMPrivilegedExecutables</key><dict><key>com.example.helperd</key><string>"
              << helperRequirement() << "</string></dict></dict></plist>\n";
    }
    // Signed after the rewrite so the signature covers the new Info.plist.
    signing.sign(suite, TestIdentity{TestKey::development, "com.example.suite", projectTeam});
    // Launching it is what puts a bundle outside the application folders into the catalogue.
    workspace.launch({200, "com.example.suite", suite, suite / "Contents/MacOS/Suite"});
    application(root.path() / "Applications", "Tool", "com.example.tool");

    QSignalSpy published(&catalog, &ApplicationCatalog::universalCatalogPublished);
    catalog.publishUniversalCatalog();
    waitForPublication(published, 1);
    const auto descriptors = loadPersistedCatalog();
    // The suite and the tool, with the suite first; it declares the one privileged helper.
    ASSERT_EQ(descriptors.size(), 2u);
    EXPECT_EQ(descriptors[0].owner, (ApplicationOwner{"com.example.suite", bundles::canonicalPath(suite).string()}));
    ASSERT_EQ(descriptors[0].declaredServices.size(), 1u);

    // A helper signed to meet the declared requirement, placed in the privileged helper folder and
    // run, so the resolver examines a live process.
    const auto helper = signing.signedCopy(sleepingProgram(), root.path() / "Library/PrivilegedHelperTools/com.example.helperd",
                                           TestIdentity{TestKey::development, "com.example.helperd", projectTeam});
    RunningProgram running(helper);
    ProcessIdentityResolver resolver;
    const auto resolution = resolver.resolve(running.token());
    ASSERT_TRUE(resolution);
    EXPECT_EQ(resolution->identity.owner, descriptors[0].owner);
    // Attributed to the suite's owner as read from the published catalogue, with automatic
    // multi-signal provenance.
    EXPECT_EQ(resolution->identity.ownershipProvenance, OwnershipDecisionProvenance::automaticMultiSignal);
}

} // namespace
} // namespace halvern
