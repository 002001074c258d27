/*
 * Checks that the readers of traffic JSON agree with the shared decoder, json::decode. The readers
 * are json::decodeInto, which decodes an event batch into the storage of a previous one, and the
 * streaming ledger reader, which hands each entry to a TrafficLedgerEntrySink. The streaming
 * reader is run both on the whole text and fed in small pieces through a buffer that must grow.
 * Each text must be accepted or refused alike by all readers and give equal encoded results. Where
 * short enough, the text is also passed through json::parse and dump and decoded again, so the
 * shared decoder's handling of duplicate members and number forms must match the reference
 * parser's.
 */
#include "helper/daemon/TrafficLedgerDocumentReader.h"
#include "helper/daemon/TrafficLedgerEntry.h"
#include "foundation/JsonDocument.h"
#include "shared/records/TrafficAccountingEvent.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace halvern {
namespace {

// Collects what a ledger document hands over.
struct Collected final : TrafficLedgerEntrySink {
    // restart discards what was gathered, so the vector holds only entries handed over since the
    // last restart.
    std::vector<TrafficLedgerEntry> entries;
    void restart() override { entries.clear(); }
    void entry(const TrafficLedgerEntry& entry) override { entries.push_back(entry); }
};

// The version is set to 0 because only the entries are compared against the shared decoder's
// result.
std::optional<TrafficLedgerDocument> readLedger(const std::string& text) {
    Collected collected;
    if (!readLedgerDocument(text, collected)) {
        return std::nullopt;
    }
    // The version is not handed over; the whole document's is compared by the caller.
    return TrafficLedgerDocument{0, collected.entries};
}

// The same read as a file is read: in pieces of `piece` bytes into a buffer that starts at 16
// bytes, so that values cross pieces and the buffer must grow and move what it holds.
std::optional<std::vector<TrafficLedgerEntry>> readLedgerInPieces(const std::string& text,
                                                                  std::size_t piece) {
    // The lambda is the reader's byte source. Each call copies at most the room offered, the piece
    // size, and what is left of the text.
    Collected collected;
    std::size_t offset = 0;
    TrafficLedgerDocumentReader reader(
        [&](char* into, std::size_t room) -> std::optional<std::size_t> {
            // Once offset reaches the end of the text, every later call returns zero.
            const auto count = std::min({room, piece, text.size() - offset});
            text.copy(into, count, offset);
            offset += count;
            return count;
        },
        collected, 16);
    if (!reader.read()) {
        return std::nullopt;
    }
    return collected.entries;
}

// The same text as the reference parser reads it: duplicate members gone (the last one kept),
// numbers and strings in their plain form; nothing when the reference parser refuses the text.
// Only for short texts: the reference writer recurses into deep nesting.
std::optional<std::string> referenceForm(const std::string& text) {
    // dump writes the parsed document back out, so the result is a normalized text that can be
    // decoded again.
    const auto document = json::parse(text);
    return document ? std::optional<std::string>(document->dump()) : std::nullopt;
}

// A batch with every optional member set, whose storage a reused decode must overwrite.
std::vector<TrafficAccountingEvent> staleEvents() {
    // Every optional member is set to "stale". Any member a decode fails to overwrite or clear
    // would then show up in the encoded comparison.
    TrafficSourceEvidence source;
    source.tokenKind = "stale";
    source.signingIdentifier = source.ownerIdentifier = source.ownerPath = source.ownershipProvenance =
        source.unresolvedReason = source.classificationProvenance = source.executablePath = "stale";
    const TrafficConnectionContext connection{"stale", TrafficNetworkScope::local, 1, 2, 3, 4, "stale"};
    // Three stale events, so a text with fewer events must also shrink the vector.
    return std::vector<TrafficAccountingEvent>(3, {5, "stale", 6, 7, source, connection, 8});
}

// The helper decodes batches into the last batch's storage; it must read what a fresh decode
// reads, and what the reference parser reads without duplicates, on every text.
void expectSameAsSharedDecoder(const std::string& text) {
    SCOPED_TRACE(text);
    // The shared decoder's outcome is the expectation: both whether the text is accepted and what
    // it yields.
    const auto expected = json::decode<std::vector<TrafficAccountingEvent>>(text);
    auto reused = staleEvents();
    const bool read = json::decodeInto(text, reused);
    ASSERT_EQ(expected.has_value(), read);
    if (expected) {
        EXPECT_EQ(json::encode(*expected), json::encode(reused));
    }
    // Texts longer than 10'000 bytes skip the reference parser, since the table's longest texts
    // nest tens of thousands deep.
    if (text.size() > 10'000) {
        return;
    }
    const auto reference = referenceForm(text);
    // Re-decoding the normalized text means a duplicate member must resolve the way the reference
    // parser resolves it.
    const auto fromReference =
        reference ? json::decode<std::vector<TrafficAccountingEvent>>(*reference) : std::nullopt;
    ASSERT_EQ(expected.has_value(), fromReference.has_value());
    if (expected && fromReference) {
        EXPECT_EQ(json::encode(*expected), json::encode(*fromReference));
    }
}

// The whole-text reader and every piece size must match the shared decoder. The reference check
// compares whole documents, so schemaVersion is covered there.
void expectSameLedgerAsSharedDecoder(const std::string& text) {
    SCOPED_TRACE(text);
    const auto expected = json::decode<TrafficLedgerDocument>(text);
    const auto actual = readLedger(text);
    ASSERT_EQ(expected.has_value(), actual.has_value());
    if (expected) {
        EXPECT_EQ(json::encode(expected->entries), json::encode(actual->entries));
    }
    // Pieces of 1, 3, 7 and 64 bytes split values at different places and make the 16-byte buffer
    // grow at different points.
    for (const std::size_t piece : {1, 3, 7, 64}) {
        const auto pieces = readLedgerInPieces(text, piece);
        ASSERT_EQ(expected.has_value(), pieces.has_value()) << piece;
        if (expected) {
            EXPECT_EQ(json::encode(expected->entries), json::encode(*pieces)) << piece;
        }
    }
    const auto reference = referenceForm(text);
    const auto fromReference = reference ? json::decode<TrafficLedgerDocument>(*reference) : std::nullopt;
    ASSERT_EQ(expected.has_value(), fromReference.has_value());
    if (expected) {
        EXPECT_EQ(json::encode(*expected), json::encode(*fromReference));
    }
}

TEST(EventBatchReading, ReusedStorageAndTheReferenceParserAgree) {
    // The table gives no expected outcomes; each text only has to be accepted or refused, and
    // read, the same way by every reader. It covers whitespace and leading bytes, integer limits
    // and overflow, fractional and exponent forms, huge exponents, negative zero, unknown members
    // with odd content, missing, null or wrongly typed members, duplicates, enum values, processID
    // around the 32-bit unsigned limit, string escapes and encodings, syntax errors, embedded
    // NULs, and nesting 100'000 deep.
    const std::vector<std::string> texts{
        R"([])",
        " \n\t[ ] \r\n",
        "\xEF\xBB\xBF[]",
        "\xEF\xBB[]",
        R"([{"timestamp":61.5,"bundleIdentifier":"a","inbound":1,"outbound":2}])",
        R"([{"timestamp":61,"bundleIdentifier":"a","inbound":1.0,"outbound":2e0,"firstTimestamp":-3}])",
        R"([{"timestamp":61,"bundleIdentifier":"a","inbound":1.5,"outbound":2}])",
        R"([{"timestamp":61,"bundleIdentifier":"a","inbound":9223372036854775807,"outbound":-9223372036854775808}])",
        R"([{"timestamp":61,"bundleIdentifier":"a","inbound":9223372036854775808,"outbound":0}])",
        R"([{"timestamp":61,"bundleIdentifier":"a","inbound":1e19,"outbound":0}])",
        R"([{"timestamp":100000000000000000000000,"bundleIdentifier":"a","inbound":1,"outbound":0}])",
        R"([{"timestamp":1e400,"bundleIdentifier":"a","inbound":1,"outbound":0}])",
        R"([{"timestamp":1e-400,"bundleIdentifier":"a","inbound":1,"outbound":0}])",
        R"([{"timestamp":-0,"bundleIdentifier":"a","inbound":-0,"outbound":0}])",
        R"([{"timestamp":61,"bundleIdentifier":"a","inbound":1,"outbound":0,"extra":[1e999]}])",
        R"([{"timestamp":61,"bundleIdentifier":"a","inbound":1,"outbound":0,"extra":{"deep":[[[{}]]],"x":null}}])",
        R"([{"timestamp":61,"bundleIdentifier":"a","inbound":1}])",
        R"([{"timestamp":61,"bundleIdentifier":null,"inbound":1,"outbound":0}])",
        R"([{"timestamp":"61","bundleIdentifier":"a","inbound":1,"outbound":0}])",
        // Of duplicate members the last one counts, also when an earlier one is of the wrong type.
        R"([{"timestamp":61,"bundleIdentifier":5,"bundleIdentifier":"b","inbound":1,"outbound":0}])",
        R"([{"timestamp":61,"bundleIdentifier":"b","bundleIdentifier":5,"inbound":1,"outbound":0}])",
        R"([{"timestamp":61,"bundleIdentifier":"a","inbound":1,"outbound":0,"source":{"tokenKind":"process"},"source":null}])",
        R"([{"timestamp":61,"bundleIdentifier":"a","inbound":1,"outbound":0,"source":{"tokenKind":1},"source":{"tokenKind":"none","ownerPath":null}}])",
        R"([{"timestamp":61,"bundleIdentifier":"a","inbound":1,"outbound":0,"source":{"ownerPath":"/A"}}])",
        R"([{"timestamp":61,"bundleIdentifier":"a","inbound":1,"outbound":0,"source":"process"}])",
        R"([{"timestamp":61,"bundleIdentifier":"a","inbound":1,"outbound":0,"connection":{"scope":"local","processID":4294967295,"networkID":"x"}}])",
        R"([{"timestamp":61,"bundleIdentifier":"a","inbound":1,"outbound":0,"connection":{"scope":"local","processID":4294967296}}])",
        R"([{"timestamp":61,"bundleIdentifier":"a","inbound":1,"outbound":0,"connection":{"scope":"local","processID":-1}}])",
        R"([{"timestamp":61,"bundleIdentifier":"a","inbound":1,"outbound":0,"connection":{"scope":"nearby"}}])",
        R"([{"timestamp":61,"bundleIdentifier":"a","inbound":1,"outbound":0,"connection":{"hostname":"h","scope":null}}])",
        R"([{"timestamp":61,"bundleIdentifier":"a","inbound":1,"outbound":0,"connection":{"scope":"internet","scope":"unknown"}}])",
        // Strings: escapes, surrogate pairs, UTF-8, control characters.
        R"([{"timestamp":61,"bundleIdentifier":"a\/b\"c\\d\b\f\n\r\t\u00e9\ud83d\ude00\u0000","inbound":1,"outbound":0}])",
        R"([{"timestamp":61,"bundleIdentifier":"\ud83d","inbound":1,"outbound":0}])",
        R"([{"timestamp":61,"bundleIdentifier":"\ude00","inbound":1,"outbound":0}])",
        R"([{"timestamp":61,"bundleIdentifier":"\u00zz","inbound":1,"outbound":0}])",
        R"([{"timestamp":61,"bundleIdentifier":"\x","inbound":1,"outbound":0}])",
        "[{\"timestamp\":61,\"bundleIdentifier\":\"caf\xC3\xA9 "
        "\xF0\x9F\x98\x80\",\"inbound\":1,\"outbound\":0}]",
        "[{\"timestamp\":61,\"bundleIdentifier\":\"\xC0\xAF\",\"inbound\":1,\"outbound\":0}]",
        "[{\"timestamp\":61,\"bundleIdentifier\":\"\xED\xA0\x80\",\"inbound\":1,\"outbound\":0}]",
        "[{\"timestamp\":61,\"bundleIdentifier\":\"\xF4\x90\x80\x80\",\"inbound\":1,\"outbound\":0}]",
        "[{\"timestamp\":61,\"bundleIdentifier\":\"a\tb\",\"inbound\":1,\"outbound\":0}]",
        "[{\"timestamp\":61,\"bundleIdentifier\":\"\xC3\",\"inbound\":1,\"outbound\":0}]",
        // Keys with escapes are keys all the same.
        R"([{"time\u0073tamp":61,"bundleIdentifier":"a","inbound":1,"outbound":0}])",
        // Syntax.
        R"([{"timestamp":61,"bundleIdentifier":"a","inbound":1,"outbound":0},])",
        R"([{"timestamp":61,"bundleIdentifier":"a","inbound":1,"outbound":0,}])",
        R"([{"timestamp":061,"bundleIdentifier":"a","inbound":1,"outbound":0}])",
        R"([{"timestamp":1.,"bundleIdentifier":"a","inbound":1,"outbound":0}])",
        R"([{"timestamp":.5,"bundleIdentifier":"a","inbound":1,"outbound":0}])",
        R"([{"timestamp":1e,"bundleIdentifier":"a","inbound":1,"outbound":0}])",
        R"([{"timestamp":+1,"bundleIdentifier":"a","inbound":1,"outbound":0}])",
        R"([{"timestamp":61,"bundleIdentifier":"a","inbound":1,"outbound":0,"x":tru}])",
        R"([{"timestamp":61,"bundleIdentifier":"a","inbound":1,"outbound":0}] x)",
        R"([{"timestamp":61,"bundleIdentifier":"a","inbound":1,"outbound":0}][])",
        R"([{"timestamp":61,"bundleIdentifier":"a","inbound":1,"outbound":0})",
        R"([{"timestamp":61 "bundleIdentifier":"a","inbound":1,"outbound":0}])",
        R"([1])",
        R"([null])",
        R"({"timestamp":61})",
        "",
        "[",
        std::string("[]\0 {\"ti", 8),
        std::string("[\0]", 3),
        std::string(100'000, '[') + std::string(100'000, ']'),
        R"([{"timestamp":61,"bundleIdentifier":"a","inbound":1,"outbound":0,"x":)" +
            std::string(50'000, '[') + std::string(50'000, ']') + "}]",
    };
    for (const auto& text : texts) {
        expectSameAsSharedDecoder(text);
    }
}

// Encoding and then decoding into stale storage must give back exactly the original events:
// fractional timestamps, UTF-8 and escaped characters included.
TEST(EventBatchReading, ReadsWhatTheSharedEncoderWrites) {
    TrafficSourceEvidence source;
    source.tokenKind = "process";
    source.signingIdentifier = "com.example.helper";
    source.ownerPath = "/Applications/Caf\xC3\xA9.app";
    TrafficConnectionContext connection;
    connection.hostname = "example.com";
    connection.scope = TrafficNetworkScope::unknown;
    connection.ownerProcessGeneration = 7;
    connection.networkID = "0e4c1a52-3a0b-4c55-9f3e-2d8c1b7a6f10";
    // The second event has no source, connection or last optional member. Decoding into stale
    // storage must therefore clear all three, not keep the stale values.
    const std::vector<TrafficAccountingEvent> events{
        {1'700'000'000.125, "com.example", 10, 0, source, connection, 1'699'999'999.0},
        {0.1, "b\"\\\n", 0, 5, std::nullopt, std::nullopt, std::nullopt},
    };
    auto read = staleEvents();
    ASSERT_TRUE(json::decodeInto(json::encode(events).value(), read));
    EXPECT_EQ(read, events);
}

TEST(LedgerDocumentReading, StreamedEntriesAgreeWithTheWholeDocument) {
    const std::string entry =
        R"({"minuteStart":60,"totals":{"inbound":1,"outbound":2},"bundleIdentifier":"a"})";
    const std::string full =
        R"({"minuteStart":120,"totals":{"inbound":-5,"outbound":2},"bundleIdentifier":"b","source":{"tokenKind":"none"},"networkID":"n","networkScope":"local"})";
    // Covers schemaVersion given as a number, a fraction, a string or not at all; entries that is
    // not an array; duplicate entries members where the last counts; rows with missing or odd
    // members; unknown members; trailing text; and a bare array.
    const std::vector<std::string> texts{
        R"({"schemaVersion":2,"entries":[]})",
        R"({"schemaVersion":2,"entries":[)" + entry + "," + full + "]}",
        R"({"entries":[)" + entry + R"(],"schemaVersion":1})",
        R"({"schemaVersion":3.0,"entries":[)" + entry + "]}",
        R"({"entries":[)" + entry + "]}",
        R"({"schemaVersion":"2","entries":[]})",
        R"({"schemaVersion":2,"entries":{}})",
        R"({"schemaVersion":2,"entries":null})",
        R"({"schemaVersion":2,"entries":[)" + entry + R"(],"entries":[]})",
        R"({"schemaVersion":2,"entries":[1],"entries":[)" + entry + "]}",
        R"({"schemaVersion":2,"entries":[)" + entry + R"(],"entries":5})",
        R"({"schemaVersion":2,"entries":[{"minuteStart":60,"bundleIdentifier":"a"}]})",
        R"({"schemaVersion":2,"entries":[{"minuteStart":60.5,"totals":{"inbound":1,"outbound":2},"bundleIdentifier":"a"}]})",
        R"({"schemaVersion":2,"entries":[{"minuteStart":60,"totals":{"inbound":1},"bundleIdentifier":"a"}]})",
        R"({"schemaVersion":2,"entries":[{"minuteStart":60,"totals":{"inbound":1,"outbound":2},"bundleIdentifier":"a","networkScope":"far"}]})",
        R"({"schemaVersion":2,"entries":[{"minuteStart":60,"totals":{"inbound":1,"outbound":2},"bundleIdentifier":"a","networkScope":null,"networkID":null,"source":null}]})",
        R"({"schemaVersion":2,"entries":[)" + entry + R"(],"unknown":{"a":[1,2,{"b":1e999}]}})",
        R"({"schemaVersion":2,"entries":[)" + entry + R"(]} )",
        R"({"schemaVersion":2,"entries":[)" + entry + R"(]}})",
        R"([])",
    };
    for (const auto& text : texts) {
        expectSameLedgerAsSharedDecoder(text);
    }
}

// Rows that repeat a key in the text the helper writes are decoded once per key: what follows the
// minute and totals must still count as it does in any other entry.
TEST(LedgerDocumentReading, RepeatedKeysReadAsEveryOtherEntry) {
    // row leaves the object open after totals, and rest supplies the remaining members and the
    // closing brace.
    const auto row = [](const std::string& minute, const std::string& inbound, const std::string& rest) {
        return R"({"minuteStart":)" + minute + R"(,"totals":{"inbound":)" + inbound + R"(,"outbound":2},)" + rest;
    };
    const auto ledger = [](const std::vector<std::string>& rows) {
        std::string text = R"({"schemaVersion":2,"entries":[)";
        for (std::size_t i = 0; i < rows.size(); ++i) {
            text += (i == 0 ? "" : ",") + rows[i];
        }
        return text + "]}";
    };
    // key is shared by the rows of the first ledgers, so the same member text follows different
    // minutes and totals.
    const std::string key = R"("bundleIdentifier":"a","source":{"tokenKind":"none"},"networkScope":"local"})";
    // The ledgers cover repeated identical key text, equal numbers written in different forms,
    // later minuteStart or totals members that override the first, escaped member names, wrongly
    // typed identifiers, a leading zero, a stray bracket, out-of-range and minimum int64 minutes,
    // nested braces after the totals, and trailing whitespace.
    const std::vector<std::vector<std::string>> ledgers{
        {row("60", "1", key), row("120", "3", key), row("-60", "-4", key), row("0", "0", key)},
        {row("60", "1", key), row("60.0", "1e0", key), row("120", "1.0", key)},
        {row("60", "1", R"("bundleIdentifier":"a","minuteStart":180})"),
         row("120", "1", R"("bundleIdentifier":"a","minuteStart":180})")},
        {row("60", "1", R"("bundleIdentifier":"a","totals":{"inbound":7,"outbound":7}})"),
         row("120", "1", R"("bundleIdentifier":"a","totals":{"inbound":7,"outbound":7}})")},
        {row("60", "1", R"("bundleIdentifier":"a","m\u0069nuteStart":180})"),
         row("120", "1", R"("bundleIdentifier":"a","m\u0069nuteStart":180})")},
        {row("60", "1", R"("bundleIdentifier":5})"), row("120", "1", R"("bundleIdentifier":5})")},
        {row("60", "1", key), row("120", "1", R"("bundleIdentifier":5})"), row("180", "1", key)},
        {row("60", "01", key), row("120", "1", key)},
        {row("60", "1", key), row("120", "1", key + "]")},
        {row("60", "1", key), row("99999999999999999999", "1", key)},
        {row("60", "1", key), row("-9223372036854775808", "1", key)},
        // Where an entry ends is not where a brace before another entry's start lies.
        {row("60", "1", R"("bundleIdentifier":"a","x":[{},{"y":1}]})"),
         row("120", "1", R"("bundleIdentifier":"a","x":[{},{"y":1}]})")},
        {row("60", "1", key), row("120", "1", key + " "), row("180", "1", key), row("240", "1", key + "\n")},
    };
    // More keys than the first table of them holds.
    std::vector<std::string> manyKeys;
    // 300 rows spread over 150 identifiers and 7 minutes, so many rows repeat the same key text.
    for (int i = 0; i < 300; ++i) {
        manyKeys.push_back(row(std::to_string(60 * (i % 7)), "1",
                               R"("bundleIdentifier":"k)" + std::to_string(i % 150) + R"("})"));
    }
    for (const auto& rows : ledgers) {
        expectSameLedgerAsSharedDecoder(ledger(rows));
    }
    expectSameLedgerAsSharedDecoder(ledger(manyKeys));
}

// Texts with a leading BOM-like prefix, escaped member names, trailing commas, unclosed strings
// and brackets, and string content full of brackets and quotes. Each must give the same result
// whether read a byte at a time or all at once.
TEST(LedgerDocumentReading, PiecesAgreeWithTheWholeDocumentWhereverTheyEnd) {
    const std::string entry =
        R"({"minuteStart":60,"totals":{"inbound":1,"outbound":2},"bundleIdentifier":"a\"b\\c\u00e9\/d"})";
    const std::vector<std::string> texts{
        "\xEF\xBB\xBF"
        R"({"schemaVersion":2,"entries":[)" +
            entry + "]}",
        "\xEF\xBB"
        R"({"schemaVersion":2,"entries":[]})",
        R"( { "schemaVersion" : 2 , "entr\u0069es" : [ )" + entry + " , " + entry + " ] } \n",
        R"({"schemaVersion":2,"entries":[)" + entry + ",]}",
        R"({"schemaVersion":2,"entries":[)" + entry + "]",
        R"({"schemaVersion":2,"entries":[{"minuteStart":60,"totals":{"inbound":1,"outbound":2},"bundleIdentifier":"a]}",
        R"({"schemaVersion":2,"entries":[{"minuteStart":60,"totals":{"inbound":1,"outbound":2]},"bundleIdentifier":"a"}]})",
        R"({"schemaVersion":2,"entries":[)" + entry + R"(],"other":[1,{"x":"}]"}],"schemaVersion":tru})",
        // Brackets, quotes and escapes in strings, across every 16-byte block boundary.
        R"({"schemaVersion":2,"entries":[{"minuteStart":60,"totals":{"inbound":1,"outbound":2},"bundleIdentifier":"]]]]}}}}{{{{[[[[\"]]}}\\\\\"{[","source":{"tokenKind":"a]}","x":[[[{"y":"}}}}}}}}}}}}}}}}\\"}]]]}}]})",
        R"({"schemaVersion":2,"entries":[{"minuteStart":60,"totals":{"inbound":1,"outbound":2},"bundleIdentifier":"a","x":[[[{"y":"}}}}}}}}}}}}}}}}"}]]]]}]})",
        R"({"schemaVersion":2,"entries":[)" + entry + R"(],"other":nul})",
        R"({"schemaVersion":2,"entries":[)" + entry + R"(],"other":5})" + std::string(1, '\0'),
        R"({"schemaVersion":2,"entries":[)" + entry + R"(]}x)",
        R"({"schemaVersion":2)",
        "",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const auto expected = json::decode<TrafficLedgerDocument>(text);
        // 1 << 20 is larger than any text here, so each call is limited only by the room the
        // reader offers.
        for (const std::size_t piece : {1, 2, 5, 1 << 20}) {
            const auto pieces = readLedgerInPieces(text, piece);
            ASSERT_EQ(expected.has_value(), pieces.has_value()) << piece;
            if (expected) {
                EXPECT_EQ(json::encode(expected->entries), json::encode(*pieces)) << piece;
            }
        }
    }
    // A source that fails leaves nothing read, however much came before.
    Collected collected;
    bool failed = false;
    const std::string text = R"({"schemaVersion":2,"entries":[)" + entry + "]}";
    // The first call delivers at most all but the last two bytes, and every later call returns
    // nullopt. The document can therefore never be completed, and read must report failure; only
    // that return value is checked.
    TrafficLedgerDocumentReader reader(
        [&](char* into, std::size_t room) -> std::optional<std::size_t> {
            if (failed) {
                return std::nullopt;
            }
            failed = true;
            const auto count = std::min(room, text.size() - 2);
            text.copy(into, count);
            return count;
        },
        collected);
    EXPECT_FALSE(reader.read());
}

} // namespace
} // namespace halvern
