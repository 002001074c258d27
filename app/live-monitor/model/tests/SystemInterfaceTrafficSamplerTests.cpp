#include "app/live-monitor/model/SystemInterfaceTrafficSampler.h"
#include "app/live-monitor/model/tests/LiveMonitorTestSupport.h"

#include <gtest/gtest.h>

namespace halvern {
namespace {

using Rates = SystemInterfaceTrafficSampler::Rates;

struct SamplerFixture {
    std::shared_ptr<app::FakeInterfaceCounters> counters = std::make_shared<app::FakeInterfaceCounters>();
    testing::ManualClock clock{500.0};
    SystemInterfaceTrafficSampler sampler{counters, clock.function()};
};

TEST(SystemInterfaceTrafficSamplerTest, RatesAreBytesOverTheTimeThatReallyPassed) {
    SamplerFixture f;
    f.counters->set("eth0", {10'000, 2'000});
    f.sampler.resetBaseline();
    // A late tick: 3,000 bytes over 2 seconds is 1,500 a second, not 3,000.
    f.clock.advance(2.0);
    f.counters->add("eth0", 3'000, 1'000);
    EXPECT_EQ(f.sampler.sample(), (Rates{1'500, 500}));
    // An early one.
    f.clock.advance(0.5);
    f.counters->add("eth0", 1'000, 0);
    EXPECT_EQ(f.sampler.sample(), (Rates{2'000, 0}));
    // A reading right after the last counts as the shortest interval, not as near-zero time.
    f.counters->add("eth0", 100, 0);
    EXPECT_EQ(f.sampler.sample(), (Rates{1'000, 0}));
}

TEST(SystemInterfaceTrafficSamplerTest, CountersPast32BitsKeepCountingAndAResetReadsAsZeroNotADip) {
    SamplerFixture f;
    // Just below 2^32: a 32-bit counter would wrap here.
    f.counters->set("eth0", {4'294'967'000, 4'294'967'000});
    f.sampler.resetBaseline();
    f.clock.advance(1.0);
    f.counters->add("eth0", 5'000, 1'000);
    EXPECT_EQ(f.sampler.sample(), (Rates{5'000, 1'000}));
    // A reset (the interface came back) gives 0 for that tick, then measures from the new reading.
    f.clock.advance(1.0);
    f.counters->set("eth0", {100, 4'294'968'296});
    EXPECT_EQ(f.sampler.sample(), (Rates{0, 296}));
    f.clock.advance(1.0);
    f.counters->add("eth0", 700, 0);
    EXPECT_EQ(f.sampler.sample(), (Rates{700, 0}));
    // A difference beyond what a signed count holds saturates.
    f.clock.advance(1.0);
    f.counters->set("eth0", {UINT64_MAX, 0});
    EXPECT_EQ(f.sampler.sample(), (Rates{INT64_MAX, 0}));
}

TEST(SystemInterfaceTrafficSamplerTest, TheBusiestInterfaceOfBothReadingsIsReportedAndNewOnesWaitATick) {
    SamplerFixture f;
    f.sampler.resetBaseline();
    // Nothing to compare with yet.
    f.counters->set("eth0", {0, 0});
    f.clock.advance(1.0);
    EXPECT_EQ(f.sampler.sample(), std::nullopt);
    // eth0 is known now; wlan0 shows up with a large counter and contributes nothing yet.
    f.counters->add("eth0", 10, 10);
    f.counters->set("wlan0", {1'000'000, 0});
    f.clock.advance(1.0);
    EXPECT_EQ(f.sampler.sample(), (Rates{10, 10}));
    f.counters->add("eth0", 10, 10);
    f.counters->add("wlan0", 0, 500);
    f.clock.advance(1.0);
    EXPECT_EQ(f.sampler.sample(), (Rates{0, 500}));
    // A second in which nothing moved is a reading of zero, not nothing.
    f.clock.advance(1.0);
    EXPECT_EQ(f.sampler.sample(), (Rates{0, 0}));
    // All gone: nothing, and the next reading only lays down a baseline again.
    f.counters->remove("eth0");
    f.counters->remove("wlan0");
    f.clock.advance(1.0);
    EXPECT_EQ(f.sampler.sample(), std::nullopt);
    f.counters->set("eth0", {5, 5});
    f.clock.advance(1.0);
    EXPECT_EQ(f.sampler.sample(), std::nullopt);
}

} // namespace
} // namespace halvern
