/*
 * Pins down how the JSON coder reads and writes. A record decodes only when each required member
 * holds a value of exactly its type and range; unknown members are skipped, a repeated member's
 * last value wins, and any malformed or ill-formed text refuses the whole document. Encoding
 * writes members in field-table order, omits absent optionals, repairs ill-formed UTF-8 and fails
 * on a non-finite number.
 */
#include "foundation/Json.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <string>

namespace halvern::json {
namespace {

// One member of each kind the tests exercise: a signed 64-bit count, an unsigned 32-bit optional,
// an optional double and a list of strings.
struct Sample {
    std::int64_t count = 0;
    std::optional<std::uint32_t> pid;
    std::optional<double> time;
    std::vector<std::string> names;
};

} // namespace

template <>
struct Coding<Sample> : RecordCoding<Sample> {
    // Members are written in this order; count and names must appear, while pid and time may be
    // absent or null.
    static constexpr auto fields =
        json::fields(required("count", &Sample::count), optional("pid", &Sample::pid),
                     optional("time", &Sample::time), required("names", &Sample::names));
};

namespace {

TEST(StrictCoding, IntegersMustBeExactAndWithinTheirWidth) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> count;
    };
    // 5.0 and 5e0 are whole and read as 5; 5.5 is fractional, and values one past either int64
    // end, 9.3e18 and 1e400 are out of range; a string, boolean, null or missing count is refused.
    const Case cases[] = {
        {R"({"count":5,"names":[]})", 5},
        {R"({"count":5.0,"names":[]})", 5},
        {R"({"count":5e0,"names":[]})", 5},
        {R"({"count":-9223372036854775808,"names":[]})", std::numeric_limits<std::int64_t>::min()},
        {R"({"count":9223372036854775807,"names":[]})", std::numeric_limits<std::int64_t>::max()},
        {R"({"count":5.5,"names":[]})", std::nullopt},
        {R"({"count":9223372036854775808,"names":[]})", std::nullopt},
        {R"({"count":-9223372036854775809,"names":[]})", std::nullopt},
        {R"({"count":-9999999999999999999,"names":[]})", std::nullopt},
        {R"({"count":-99999999999999999999,"names":[]})", std::nullopt},
        {R"({"count":9.3e18,"names":[]})", std::nullopt},
        {R"({"count":1e400,"names":[]})", std::nullopt},
        {R"({"count":"5","names":[]})", std::nullopt},
        {R"({"count":true,"names":[]})", std::nullopt},
        {R"({"count":null,"names":[]})", std::nullopt},
        {R"({"names":[]})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto sample = decode<Sample>(c.text);
        EXPECT_EQ(sample.has_value(), c.count.has_value()) << c.text;
        if (sample && c.count) {
            EXPECT_EQ(sample->count, *c.count) << c.text;
        }
    }
}

TEST(StrictCoding, NumbersOfEveryLengthReadAsTheCLibraryReadsThem) {
    // Every prefix of these 25 digits is read in six spellings, covering each digit count from 1
    // to 25.
    const std::string digits = "9876543210123456789012345";
    for (std::size_t length = 1; length <= digits.size(); ++length) {
        const auto integer = digits.substr(0, length);
        for (const auto& text :
             {integer, "-" + integer, integer + ".5", integer + ".0123456789",
              integer.substr(0, length / 2 + 1) + "." + integer.substr(length / 2 + 1) + "0",
              integer + "e-3"}) {
            SCOPED_TRACE(text);
            const auto time = decode<double>(text);
            ASSERT_TRUE(time.has_value());
            EXPECT_EQ(*time, std::strtod(text.c_str(), nullptr));
            // Only prefixes of at most 18 digits surely fit an int64: the 19-digit prefix
            // 9876543210123456789 exceeds 9223372036854775807 and std::stoll would throw.
            if (text.find_first_of(".e") == std::string::npos && length <= 18) {
                EXPECT_EQ(decode<std::int64_t>(text), std::stoll(text));
            }
        }
    }
}

TEST(StrictCoding, LargeNegativeNumbersKeepTheirSignAsTimes) {
    for (const char* text : {R"({"count":0,"time":-9999999999999999999,"names":[]})",
                             R"({"count":0,"time":-9223372036854775809,"names":[]})"}) {
        const auto sample = decode<Sample>(text);
        ASSERT_TRUE(sample.has_value()) << text;
        // Both values lie below the int64 minimum, yet as a double time must take them and stay
        // negative.
        EXPECT_LT(*sample->time, -9.2e18) << text;
    }
}

TEST(StrictCoding, OptionalMembersNullAbsentOrWrongType) {
    struct Case {
        const char* text;
        bool readable;
        std::optional<std::uint32_t> pid;
    };
    // Null and absence both leave pid empty; 4294967295 is the largest uint32 and 4294967296 one
    // past it; nested unknown members are skipped; a top-level array, trailing text and byte 0xFF
    // inside a string are refused.
    const Case cases[] = {
        {R"({"count":1,"names":[],"pid":null})", true, std::nullopt},
        {R"({"count":1,"names":[]})", true, std::nullopt},
        {R"({"count":1,"names":[],"pid":4294967295})", true, 4294967295u},
        {R"({"count":1,"names":[],"pid":4294967296})", false, std::nullopt},
        {R"({"count":1,"names":[],"pid":-1})", false, std::nullopt},
        {R"({"count":1,"names":[],"pid":"7"})", false, std::nullopt},
        {R"({"count":1,"names":[1]})", false, std::nullopt},
        {R"({"count":1,"names":[],"unknown":{"a":[1,2]}})", true, std::nullopt},
        {R"({"count":1,"names":[],"pid":1,"pid":2})", true, 2u},
        {R"([{"count":1,"names":[]}])", false, std::nullopt},
        {R"({"count":1,"names":[]}x)", false, std::nullopt},
        {"{\"count\":1,\"names\":[\"\xFF\"]}", false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto sample = decode<Sample>(c.text);
        ASSERT_EQ(sample.has_value(), c.readable) << c.text;
        if (sample) {
            EXPECT_EQ(sample->pid, c.pid) << c.text;
        }
    }
}

TEST(StrictCoding, OfDuplicateMembersTheLastCountsWhateverTheEarlierHeld) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> count;
    };
    // An earlier wrong-typed value is forgotten once a valid one follows, but a later wrong or
    // null value for the required count refuses the document; a later null pid just leaves it
    // absent.
    const Case cases[] = {
        {R"({"count":"x","names":[],"count":3})", 3},
        {R"({"count":3,"names":[],"count":"x"})", std::nullopt},
        {R"({"count":3,"names":[],"count":null})", std::nullopt},
        {R"({"count":3,"names":[1],"names":["a"]})", 3},
        {R"({"count":3,"names":[],"pid":-1,"pid":null})", 3},
    };
    for (const auto& c : cases) {
        const auto sample = decode<Sample>(c.text);
        ASSERT_EQ(sample.has_value(), c.count.has_value()) << c.text;
        if (sample) {
            EXPECT_EQ(sample->count, *c.count) << c.text;
        }
    }
    using Table = std::map<std::string, std::int64_t>;
    // Maps follow the same rule per key: "a" ends as 1, and a later string for "a" refuses the
    // map.
    EXPECT_EQ(decode<Table>(R"({"a":"x","b":2,"a":1})"), (Table{{"a", 1}, {"b", 2}}));
    EXPECT_FALSE(decode<Table>(R"({"a":1,"a":"x"})"));
}

// Member names in the order of the table and strings without escapes are taken whole; everything
// else must read exactly as a name or string read character by character.
TEST(StrictCoding, NamesAndStringsReadTheSameWrittenAnyWay) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> count;
        std::vector<std::string> names;
    };
    // Escapes decode to UTF-8, a surrogate pair to one four-byte character; an escaped member name
    // still matches count; near-miss names are skipped; -0 reads as 0. The NUL case passes its
    // full length, 27, so the byte stays inside the string.
    const Case cases[] = {
        {R"({"count":1,"names":["plain","a\"b","\\","\u00e9","\ud83d\ude00","x\ty"]})",
         1,
         {"plain", "a\"b", "\\", "\xC3\xA9", "\xF0\x9F\x98\x80", "x\ty"}},
        {"{\"count\":2,\"names\":[\"\xC3\xA9t\xC3\xA9\",\"\"]}", 2, {"\xC3\xA9t\xC3\xA9", ""}},
        {R"({"c\u006funt":3,"names":[]})", 3, {}},
        {R"({"count" :4,"names" : []})", 4, {}},
        {R"({ "count":5 , "names":[] })", 5, {}},
        {R"({"counts":0,"coun":0,"count":6,"names":[]})", 6, {}},
        {R"({"names":[],"count":7})", 7, {}},
        {R"({"count":8,"time":1.2345678901234567890123,"names":[]})", 8, {}},
        {R"({"count":-0,"time":12345678901234567890123,"names":[]})", 0, {}},
        // Malformed names and strings refuse the whole text.
        {R"({"count":1,"names":["\u00"]})", std::nullopt, {}},
        {R"({"count":1,"names":["\udc00"]})", std::nullopt, {}},
        {R"({"count":1,"names":["\ud800x"]})", std::nullopt, {}},
        {R"({"count":1,"names":["\q"]})", std::nullopt, {}},
        {"{\"count\":1,\"names\":[\"a\tb\"]}", std::nullopt, {}},
        {"{\"count\":1,\"names\":[\"\xC0\x80\"]}", std::nullopt, {}},
        {"{\"count\":1,\"names\":[\"\xE2\x82\"]}", std::nullopt, {}},
        {std::string("{\"count\":1,\"names\":[\"a\0b\"]}", 27), std::nullopt, {}},
        {R"({"count":1,"names":["abc)", std::nullopt, {}},
        {R"({"count)", std::nullopt, {}},
        {R"({"count")", std::nullopt, {}},
        {R"({"count":)", std::nullopt, {}},
        {R"({"count"1,"names":[]})", std::nullopt, {}},
        {R"({count:1,"names":[]})", std::nullopt, {}},
        {R"({"count":01,"names":[]})", std::nullopt, {}},
        {R"({"count":1.,"names":[]})", std::nullopt, {}},
        {R"({"count":1,"time":1e,"names":[]})", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        const auto sample = decode<Sample>(c.text);
        ASSERT_EQ(sample.has_value(), c.count.has_value()) << c.text;
        if (sample) {
            EXPECT_EQ(sample->count, *c.count) << c.text;
            EXPECT_EQ(sample->names, c.names) << c.text;
        }
    }
    // Compared within a few units in the last place against the compiler's reading of the same
    // 23-digit literal.
    const auto time = decode<Sample>(R"({"count":0,"time":1.2345678901234567890123,"names":[]})");
    ASSERT_TRUE(time);
    EXPECT_DOUBLE_EQ(*time->time, 1.2345678901234567890123);
}

TEST(StrictCoding, DecodingIntoUsedStorageLeavesNothingOfTheOldValue) {
    std::vector<Sample> samples{Sample{1, 2, 3.0, {"a", "b"}}, Sample{4, 5, 6.0, {"c"}},
                                Sample{7, 8, 9.0, {}}};
    // The encoded result shows two elements left and no trace of the old pid and time: the first
    // has neither, the second only its new pid.
    ASSERT_TRUE(decodeInto(R"([{"count":10,"names":["x"]},{"count":11,"pid":1,"names":[]}])", samples));
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(encode(samples), R"([{"count":10,"names":["x"]},{"count":11,"pid":1,"names":[]}])");
}

TEST(StrictCoding, WritesMembersInOrderAndLeavesOutAbsentOptionals) {
    Sample sample{7, std::nullopt, 1.5, {"a\"b", "line\nbreak"}};
    // pid is absent and left out; the quote and newline are escaped, and members come out in table
    // order.
    EXPECT_EQ(encode(sample), R"({"count":7,"time":1.5,"names":["a\"b","line\nbreak"]})");
    sample.pid = 12;
    sample.time = 1700000000.25;
    // 1700000000.25 is exact in a double, so it must be written and read back without rounding.
    EXPECT_EQ(encode(sample), R"({"count":7,"pid":12,"time":1700000000.25,"names":["a\"b","line\nbreak"]})");
    const auto back = decode<Sample>(*encode(sample));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->time, sample.time);
    EXPECT_EQ(back->names, sample.names);
}

TEST(StrictCoding, ANonFiniteTimeFailsTheWholeDocument) {
    for (double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        // Infinity and NaN have no JSON spelling, so encoding yields no text, even when only the
        // second vector element holds one.
        EXPECT_FALSE(encode(Sample{1, std::nullopt, bad, {}}).has_value());
        EXPECT_FALSE(encode(std::vector<Sample>{Sample{}, Sample{1, std::nullopt, bad, {}}}).has_value());
    }
}

TEST(StrictCoding, IllFormedUtf8IsWrittenWithReplacementCharacters) {
    const auto text = encode(Sample{1, std::nullopt, std::nullopt, {"/tmp/\xFF.app"}});
    ASSERT_TRUE(text);
    // The byte 0xFF is written as U+FFFD, bytes EF BF BD, so the text decodes where the raw byte
    // would be refused.
    EXPECT_EQ(*text, "{\"count\":1,\"names\":[\"/tmp/\xEF\xBF\xBD.app\"]}");
    EXPECT_TRUE(decode<Sample>(*text));
}

} // namespace
} // namespace halvern::json
