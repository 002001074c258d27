/*
 * Checks the parsing of descriptions, including specifier expansion and the skipping of other
 * sections and comment lines. When run as root, it also checks the file search over a fixture
 * machine.
 */
#include "app/platform/service-units/ServiceUnits.h"

#include "app/platform/desktop-entries/tests/DesktopFixture.h"
#include "tests/support/TemporaryRoot.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace halvern::app {
namespace {

TEST(ServiceUnits, ParsesTheDescriptionWithItsInstance) {
    EXPECT_EQ(parseServiceUnit("[Unit]\nDescription=Getty on %I (100%%)\n[Service]\nDescription=not this\n",
                               "getty@tty1.service")
                  .description,
              "Getty on tty1 (100%)");
    // A commented-out line is no key, so the description stays empty.
    EXPECT_EQ(parseServiceUnit("# Description=commented\n[Unit]\n", "x.service").description, "");
}

TEST(ServiceUnits, ReadsOnlyRootsUnitFilesInTheirOrder) {
    // The owner check needs files owned by root, which a test can only write when it runs as root,
    // so other runs skip.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "unit files must be owned by root";
    }
    testing::TemporaryFolder folder;
    const testing::DesktopFixture machine(folder.path());
    machine.writeText("/etc/systemd/system/getty@.service", "[Unit]\nDescription=Getty on %I\n");
    machine.writeText("/lib/systemd/system/handed-over.service", "[Unit]\nDescription=Someone else's\n");
    // Handing the file to uid 65534 gives it an owner other than root, so the search must reject
    // it.
    ASSERT_EQ(::chown(machine.at("/lib/systemd/system/handed-over.service").c_str(), 65534, 65534), 0);
    const auto locations = DesktopLocations::under(folder.path(), machine.home());

    const auto manager = readServiceUnit(locations, "NetworkManager.service");
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->description, "Network Manager");
    // getty@tty2 has no file of its own and is read from getty@.service, with tty2 filled in.
    EXPECT_EQ(readServiceUnit(locations, "getty@tty2.service")->description, "Getty on tty2");
    EXPECT_EQ(readServiceUnit(locations, "handed-over.service"), std::nullopt);
    // The '/' in the name makes it refused before any folder is searched.
    EXPECT_EQ(readServiceUnit(locations, "../x.service"), std::nullopt);
    EXPECT_EQ(readServiceUnit(locations, "missing.service"), std::nullopt);
}

} // namespace
} // namespace halvern::app
