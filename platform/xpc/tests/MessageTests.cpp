/*
 * Tests the framed wire format and the helpers around it. encodeFrame puts a 4-byte little-endian
 * length before a body; decodeBody reads a body back into a CallMessage or ReplyMessage.
 * FrameReader cuts a byte stream into such bodies and rejects a declared length above the cap, and
 * Interface checks a call's selector and argument kinds. The tests build expected bytes by hand,
 * so any change to the layout shows up here first.
 */
#include "platform/xpc/FrameReader.h"
#include "platform/xpc/Interface.h"
#include "platform/xpc/Message.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace halvern::xpc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each int is narrowed to a byte modulo 256, so the tables below are written only with values from
// 0 to 255.
Bytes bytesOf(std::initializer_list<int> values) {
    Bytes bytes;
    for (const int value : values) {
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

// Drops the 4-byte length prefix, because decodeBody takes a body without it.
Bytes body(const Bytes& frame) {
    return Bytes(frame.begin() + 4, frame.end());
}

TEST(Message, CallFrameIsLaidOutByteForByte) {
    // The call body is laid out as kind 1, an 8-byte little-endian sequence, a 2-byte selector
    // length, the selector, a 1-byte argument count, and then each value as a tag followed by its
    // payload.
    const auto frame = encodeFrame(CallMessage{
        0x0102030405060708,
        "usageSince:until:withReply:",
        {Value::real(1.5), Value::boolean(true), Value(), Value::text("é"), Value::data({0xFF, 0x00})}});
    ASSERT_TRUE(frame);
    Bytes expected = bytesOf({0, 0, 0, 0, 1, 8, 7, 6, 5, 4, 3, 2, 1, 27, 0});
    const std::string selector = "usageSince:until:withReply:";
    expected.insert(expected.end(), selector.begin(), selector.end());
    const auto rest = bytesOf({5,                                     // argument count
                               2, 0, 0, 0, 0, 0,    0,    0xF8, 0x3F, // 1.5
                               1, 1,                                  // YES
                               0,                                     // nil
                               3, 2, 0, 0, 0, 0xC3, 0xA9,             // "é"
                               4, 2, 0, 0, 0, 0xFF, 0x00});           // two bytes
    expected.insert(expected.end(), rest.begin(), rest.end());
    // Only the low byte of the length is written. That is enough here because the frame is 69
    // bytes long, giving a body length of 65, which fits in one byte.
    expected[0] = static_cast<std::uint8_t>(expected.size() - 4);
    EXPECT_EQ(*frame, expected);

    const auto reply = encodeFrame(ReplyMessage{9, Value::boolean(false)});
    // The reply body is kind 2, sequence 9, tag 1 and byte 0, which comes to 1 + 8 + 2 = 11 bytes.
    EXPECT_EQ(*reply, bytesOf({11, 0, 0, 0, 2, 9, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
}

TEST(Message, EveryValueKindRoundTrips) {
    const std::vector<Value> values{
        Value(),         Value::boolean(false), Value::real(-0.0), Value::real(INFINITY),
        Value::text(""), Value::text("Сеть 📶"), Value::data({}),   Value::data(Data(70'000, 0x5A))};
    const auto frame = encodeFrame(CallMessage{42, "publishBlockedRules:withReply:", values});
    ASSERT_TRUE(frame);
    const auto decoded = decodeBody(body(*frame));
    ASSERT_TRUE(decoded);
    const auto& call = std::get<CallMessage>(*decoded);
    EXPECT_EQ(call.sequence, 42u);
    EXPECT_EQ(call.selector, "publishBlockedRules:withReply:");
    EXPECT_EQ(call.arguments, values);
    // Negative zero compares equal to zero, so the equality check above cannot see a lost sign.
    // signbit can.
    EXPECT_TRUE(std::signbit(*call.arguments[2].asReal()));

    for (const auto& value : values) {
        // Each value is also sent alone as a reply, so the reply path decodes every tag as well.
        const auto reply = decodeBody(body(*encodeFrame(ReplyMessage{7, value})));
        ASSERT_TRUE(reply);
        EXPECT_EQ(std::get<ReplyMessage>(*reply).value, value);
    }
}

TEST(Message, MalformedBodiesAreRejected) {
    const struct {
        const char* what;
        Bytes body;
    } cases[] = {
        {"empty", {}},
        {"unknown kind", bytesOf({3, 1, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"short sequence", bytesOf({2, 1, 0, 0})},
        {"reply without value", bytesOf({2, 1, 0, 0, 0, 0, 0, 0, 0})},
        {"unknown tag", bytesOf({2, 1, 0, 0, 0, 0, 0, 0, 0, 5})},
        {"Boolean other than 0 or 1", bytesOf({2, 1, 0, 0, 0, 0, 0, 0, 0, 1, 2})},
        {"short double", bytesOf({2, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0})},
        {"text longer than the body", bytesOf({2, 1, 0, 0, 0, 0, 0, 0, 0, 3, 5, 0, 0, 0, 'a'})},
        {"huge data length", bytesOf({2, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"bytes left over", bytesOf({2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"overlong UTF-8", bytesOf({2, 1, 0, 0, 0, 0, 0, 0, 0, 3, 2, 0, 0, 0, 0xC0, 0xAF})},
        {"UTF-16 surrogate", bytesOf({2, 1, 0, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0, 0, 0xED, 0xA0, 0x80})},
        {"above U+10FFFF", bytesOf({2, 1, 0, 0, 0, 0, 0, 0, 0, 3, 4, 0, 0, 0, 0xF4, 0x90, 0x80, 0x80})},
        {"cut sequence", bytesOf({2, 1, 0, 0, 0, 0, 0, 0, 0, 3, 1, 0, 0, 0, 0xE2})},
        {"selector not UTF-8", bytesOf({1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0xFF, 0})},
        {"selector beyond the body", bytesOf({1, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 'a'})},
        {"fewer arguments than counted", bytesOf({1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 'a', 2, 0})},
    };
    // Each case must fail on its own. The streamed label names the case that was wrongly accepted.
    for (const auto& test : cases) {
        EXPECT_FALSE(decodeBody(test.body)) << test.what;
    }
}

TEST(Message, WhatCannotBeFramedIsRefused) {
    // The selector length has two bytes, so 65,536 is one past its largest value. Likewise, 256
    // arguments is one past the 1-byte count.
    EXPECT_FALSE(encodeFrame(CallMessage{1, std::string(65'536, 'a'), {}}));
    EXPECT_FALSE(encodeFrame(CallMessage{1, "a", std::vector<Value>(256)}));
    EXPECT_FALSE(encodeFrame(ReplyMessage{1, Value::text("\xFF")}));
    // The data alone is as long as the cap, so the body around it exceeds the cap.
    EXPECT_FALSE(encodeFrame(ReplyMessage{1, Value::data(Data(maximumFrameLength))}));
    // The largest body there is: kind, sequence, tag and length leave the rest to the data.
    const auto largest = encodeFrame(ReplyMessage{1, Value::data(Data(maximumFrameLength - 14))});
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), maximumFrameLength + 4u);
}

TEST(FrameReader, CutsAStreamIntoBodiesWhateverTheChunks) {
    Bytes stream;
    std::vector<Bytes> bodies;
    for (int index = 0; index < 50; ++index) {
        const auto frame = *encodeFrame(ReplyMessage{
            static_cast<std::uint64_t>(index), Value::data(Data(static_cast<std::size_t>(index * 37), 1))});
        stream.insert(stream.end(), frame.begin(), frame.end());
        bodies.push_back(body(frame));
    }
    // The chunk sizes of 1 and 3 split length prefixes across appends, and the whole stream
    // arrives as one append. In every case the frames of 0, 37 and so on up to 1,813 data bytes
    // must come out unchanged.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
        FrameReader reader;
        std::vector<Bytes> seen;
        for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
            reader.append(std::span(stream).subspan(offset, std::min(chunk, stream.size() - offset)));
            while (auto next = reader.next()) {
                seen.push_back(std::move(*next));
            }
        }
        EXPECT_EQ(seen, bodies) << "chunks of " << chunk;
        // After the last frame, no partial bytes may remain buffered.
        EXPECT_EQ(reader.pending(), 0u);
    }
}

TEST(FrameReader, ALengthAboveTheCapEndsTheStreamBeforeItsBodyArrives) {
    FrameReader atCap;
    atCap.append(bytesOf({0x00, 0x00, 0x00, 0x02})); // exactly 33,554,432: allowed, waits for its body
    EXPECT_FALSE(atCap.next());
    EXPECT_FALSE(atCap.overflowed());

    FrameReader above;
    // These bytes read as one above the cap. The reader refuses at once, without waiting for the
    // body.
    above.append(bytesOf({0x01, 0x00, 0x00, 0x02, 2}));
    EXPECT_FALSE(above.next());
    EXPECT_TRUE(above.overflowed());
    above.append(bytesOf({1, 2, 3}));
    // Once the reader has overflowed, later bytes never produce a body.
    EXPECT_FALSE(above.next());
}

TEST(Interface, AcceptsOnlyItsSelectorsWithTheirArgumentKinds) {
    Interface interface;
    interface.add("networkUsage:since:until:withReply:", {ValueKind::text, ValueKind::real, ValueKind::real})
        .add("recordLedgerEvents:withReply:", {ValueKind::data})
        .add("resetLedgerWithReply:", {});
    EXPECT_TRUE(interface.accepts("resetLedgerWithReply:", {}));
    EXPECT_TRUE(interface.accepts("recordLedgerEvents:withReply:", {Value::data({1})}));
    // Nil is accepted where data or text is expected, but not where a real is expected.
    EXPECT_TRUE(interface.accepts("recordLedgerEvents:withReply:", {Value()})) << "nil stands for an object";
    EXPECT_TRUE(interface.accepts("networkUsage:since:until:withReply:",
                                  {Value::text("A"), Value::real(1), Value::real(2)}));
    EXPECT_FALSE(
        interface.accepts("networkUsage:since:until:withReply:", {Value::text("A"), Value(), Value::real(2)}))
        << "nil does not stand for a number";
    EXPECT_FALSE(interface.accepts("recordLedgerEvents:withReply:", {Value::text("[]")}));
    // An argument count that differs from the declared kinds is refused, just as a selector that
    // was never added is.
    EXPECT_FALSE(interface.accepts("recordLedgerEvents:withReply:", {}));
    EXPECT_FALSE(interface.accepts("readBlockedRulesWithReply:", {}));
    EXPECT_TRUE(interface.holds("resetLedgerWithReply:"));
    EXPECT_FALSE(interface.holds("readBlockedRulesWithReply:"));
}

} // namespace
} // namespace halvern::xpc
