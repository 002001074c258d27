#include "platform/log/Logger.h"
#include "tests/support/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvern {
namespace {

std::vector<std::string> captured;

void capture(Logger::Level, std::string_view line) { captured.emplace_back(line); }

TEST(Logger, LinesCarryLevelSubsystemCategoryAndFormattedArguments) {
    captured.clear();
    const auto previous = setLogSink(capture);
    testing::ScopedEnvironment level("HALVERN_LOG_LEVEL", std::nullopt);
    Logger logger("com.tovesmark.halvern", "traffic-accounting");
    logger.log("started with {} rules", 3);
    logger.error("lookup failed: {}", "identity-unavailable");
    logger.debug("not shown {}", 1);
    setLogSink(previous);

    ASSERT_EQ(captured.size(), 2u);
    EXPECT_NE(captured[0].find(" default com.tovesmark.halvern[traffic-accounting] started with 3 rules"),
              std::string::npos);
    EXPECT_NE(captured[1].find(" error com.tovesmark.halvern[traffic-accounting] lookup failed: identity-unavailable"),
              std::string::npos);
}

TEST(Logger, DebugLinesAppearWhenAskedFor) {
    captured.clear();
    const auto previous = setLogSink(capture);
    testing::ScopedEnvironment level("HALVERN_LOG_LEVEL", "debug");
    Logger("com.tovesmark.halvern", "traffic-bridge-daemon").debug("attributed {}", "com.example");
    setLogSink(previous);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_NE(captured[0].find(" debug "), std::string::npos);
}

} // namespace
} // namespace halvern
