/*
 * Tests for Logger that install a capturing sink with setLogSink, log through a Logger, and check
 * the text each line carries. Each test clears the shared capture first. Each test restores the
 * previous sink before its first assertion, so an ASSERT that returns early cannot leave the
 * capture installed for later tests. The cases cover the level written into each line, filtering
 * of debug lines by HALVERN_LOG_LEVEL, and how control characters in formatted arguments are
 * escaped.
 */
#include "platform/log/Logger.h"
#include "tests/support/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvern {
namespace {

// Shared by every test in this file; each test clears it before logging, so its indices start at
// the test's first line.
std::vector<std::string> captured;

// Ignores the level and keeps only the text, copied into a std::string so it outlives the call.
void capture(Logger::Level, std::string_view line) { captured.emplace_back(line); }

TEST(Logger, LinesCarryLevelSubsystemCategoryAndFormattedArguments) {
    captured.clear();
    const auto previous = setLogSink(capture);
    // With no level in the environment, the assertions below expect default and error lines
    // written and the debug line dropped.
    testing::ScopedEnvironment level("HALVERN_LOG_LEVEL", std::nullopt);
    Logger logger("com.tovesmark.halvern", "traffic-accounting");
    logger.log("started with {} rules", 3);
    logger.error("lookup failed: {}", "identity-unavailable");
    logger.debug("not shown {}", 1);
    setLogSink(previous);

    // Two lines, not three: the debug call at the default level wrote nothing.
    ASSERT_EQ(captured.size(), 2u);
    // Matched with find because the line has a leading part before the level; only the text from
    // the level on is fixed.
    EXPECT_NE(captured[0].find(" default com.tovesmark.halvern[traffic-accounting] started with 3 rules"),
              std::string::npos);
    EXPECT_NE(captured[1].find(" error com.tovesmark.halvern[traffic-accounting] lookup failed: identity-unavailable"),
              std::string::npos);
}

TEST(Logger, DebugLinesAppearWhenAskedFor) {
    captured.clear();
    const auto previous = setLogSink(capture);
    // Naming "debug" in the environment is what lets the debug line through.
    testing::ScopedEnvironment level("HALVERN_LOG_LEVEL", "debug");
    Logger("com.tovesmark.halvern", "traffic-bridge-daemon").debug("attributed {}", "com.example");
    setLogSink(previous);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_NE(captured[0].find(" debug "), std::string::npos);
}

// A name of another program's choosing, quoted in a line, cannot start a line of its own, pass for a line of
// the program's, or speak to the terminal.
TEST(Logger, WritesOutTheControlCharactersOfWhatItQuotes) {
    captured.clear();
    const auto previous = setLogSink(capture);
    Logger logger("com.tovesmark.halvern", "xpc");
    const struct {
        std::string quoted;
        std::string written;
    } cases[] = {
        {"x\n2026-01-01T00:00:00.000Z error com.tovesmark.halvern[xpc] forged",
         "x\\n2026-01-01T00:00:00.000Z error com.tovesmark.halvern[xpc] forged"},
        {"a\rb\tc", "a\\rb\\tc"},
        {std::string("\x1b[2J\x7f\0", 6), "\\x1b[2J\\x7f\\x00"},
        {"next\u0085line", "next\\u{85}line"},
        {"a\\nb", "a\\\\nb"}, // a backslash of the name's own stays told apart from an escape
        {"caf\u00e9 \u2192 ok", "caf\u00e9 \u2192 ok"},
    };
    for (const auto& test : cases) {
        // Each quoted name reaches the line as a format argument, as an outside name would.
        logger.error("Refused process 1 ({}): why", test.quoted);
    }
    setLogSink(previous);
    ASSERT_EQ(captured.size(), std::size(cases));
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        // The whole escaped form must close the line, so nothing in the argument was cut or moved
        // elsewhere in it.
        EXPECT_TRUE(captured[index].ends_with("Refused process 1 (" + cases[index].written + "): why"))
            << captured[index];
        // No raw newline anywhere, so a quoted name cannot begin a second line.
        EXPECT_EQ(captured[index].find('\n'), std::string::npos) << captured[index];
    }
}

} // namespace
} // namespace halvern
