/*
 * Checks pathFrom's mapping case by case, and checks that the fake source signals only real
 * changes.
 */
#include "app/platform/network-path/FakeNetworkPathSource.h"
#include "app/platform/network-path/SystemNetworkPathSource.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvern::app {
namespace {

using Reachability = QNetworkInformation::Reachability;
using Medium = QNetworkInformation::TransportMedium;

TEST(SystemNetworkPathSource, ReadsOnlineMeteredAndMediumAndNeverConstrained) {
    struct Case {
        Reachability reachability;
        Medium medium;
        bool metered;
        NetworkPath expected;
    };
    // Each expected path lists only its true fields; the rest stay false. For example, metered
    // Cellular gives online and expensive but neither wifi nor ethernet.
    const std::vector<Case> cases = {
        {Reachability::Online, Medium::WiFi, false, {.online = true, .wifi = true}},
        {Reachability::Online, Medium::Ethernet, true, {.online = true, .expensive = true, .ethernet = true}},
        {Reachability::Online, Medium::Cellular, true, {.online = true, .expensive = true}},
        // A captive portal or a network without internet is not a usable path.
        {Reachability::Site, Medium::WiFi, false, {.wifi = true}},
        {Reachability::Local, Medium::Ethernet, false, {.ethernet = true}},
        {Reachability::Disconnected, Medium::Unknown, false, {}},
        {Reachability::Unknown, Medium::Bluetooth, false, {}},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(SystemNetworkPathSource::pathFrom(testCase.reachability, testCase.medium, testCase.metered),
                  testCase.expected)
            << static_cast<int>(testCase.reachability) << " " << static_cast<int>(testCase.medium);
    }
}

TEST(FakeNetworkPathSource, SignalsOnlyChanges) {
    FakeNetworkPathSource source;
    std::vector<NetworkPath> heard;
    QObject::connect(&source, &NetworkPathSource::pathChanged, [&](const NetworkPath& path) { heard.push_back(path); });

    source.setPath({.online = true, .wifi = true});
    // This repeats the current path, so nothing is emitted. The next call changes it back to the
    // default and is heard, which gives two signals in all.
    source.setPath({.online = true, .wifi = true});
    source.setPath({});

    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0], (NetworkPath{.online = true, .wifi = true}));
    EXPECT_EQ(source.currentPath(), NetworkPath{});
}

} // namespace
} // namespace halvern::app
