/*
 * Builds a throwaway sysfs look-alike and checks which interfaces SysfsInterfaceCounters reports.
 * SysfsTree::add puts each interface in its own folder with type and statistics files, optionally
 * adds a device link, and links the folder from class/net. Canonical resolution of that link lands
 * on the devices folder, as it does on a real system. One test mixes accepted and rejected
 * interfaces; the other reads a folder that does not exist.
 */
#include "app/platform/interface-counters/InterfaceCounters.h"
#include "tests/support/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <fstream>

namespace halvern::app {
namespace {

namespace fs = std::filesystem;

// A sysfs look-alike: devices under <root>/devices, links to them under <root>/class/net.
class SysfsTree {
public:
    fs::path classNet() const { return folder.path() / "class" / "net"; }

    void add(const std::string& name, const std::string& deviceFolder, bool hasDevice, const std::string& type,
             const std::string& received, const std::string& sent) {
        const auto device = folder.path() / "devices" / deviceFolder / name;
        fs::create_directories(device / "statistics");
        write(device / "type", type);
        write(device / "statistics" / "rx_bytes", received);
        write(device / "statistics" / "tx_bytes", sent);
        if (hasDevice) {
            // The device link points back at the interface's own folder; the reader only checks
            // that it exists.
            fs::create_directory_symlink(device, device / "device");
        }
        fs::create_directories(classNet());
        // From class/net/<name>, the relative path ../../ reaches the root, so the link resolves
        // to <root>/devices/<deviceFolder>/<name>.
        fs::create_directory_symlink(fs::path("../../devices") / deviceFolder / name, classNet() / name);
    }

private:
    static void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

    testing::TemporaryFolder folder;
};

TEST(InterfaceCountersTest, OnlyPhysicalEthernetAndWiFiInterfacesAreReadWithTheirFull64BitCounters) {
    SysfsTree tree;
    // The received count is above 2^63 and the sent count above 2^32, so both need a full unsigned
    // 64-bit parse.
    tree.add("enp3s0", "pci0000:00/0000:00:1c.0/net", true, "1\n", "18446744073709551000\n", "5000000000\n");
    tree.add("wlp2s0", "pci0000:00/0000:00:1d.0/net", true, "1\n", "42\n", "7\n");
    // Each of the remaining rows fails exactly one check: lo by type 772, br0 by its virtual path,
    // wwan0 by type 519, eth9 by its missing device link and enp4s0 by its unparsable rx_bytes.
    tree.add("lo", "virtual/net", false, "772\n", "100\n", "100\n");
    tree.add("br0", "virtual/net", true, "1\n", "100\n", "100\n"); // a device link but virtual
    tree.add("wwan0", "pci0000:00/0000:00:1e.0/net", true, "519\n", "100\n", "100\n");
    tree.add("eth9", "platform/net", false, "1\n", "100\n", "100\n"); // no device behind it
    tree.add("enp4s0", "pci0000:00/0000:00:1f.0/net", true, "1\n", "garbage\n", "1\n");

    const auto counters = SysfsInterfaceCounters(tree.classNet()).read();
    const std::map<std::string, InterfaceCounters> expected{
        {"enp3s0", {18446744073709551000u, 5000000000u}},
        {"wlp2s0", {42, 7}},
    };
    EXPECT_EQ(counters, expected);
}

TEST(InterfaceCountersTest, AMissingFolderReadsAsNoInterfaces) {
    testing::TemporaryFolder folder;
    // Opening a missing folder sets the error code, so the read loop never runs.
    EXPECT_TRUE(SysfsInterfaceCounters(folder.path() / "absent").read().empty());
}

} // namespace
} // namespace halvern::app
