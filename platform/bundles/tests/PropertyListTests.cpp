/*
 * Tests parsing property lists from bytes and files. One sample XML list is parsed both directly
 * and after libplist converts it to binary, and the two results must be equal. Typed look-ups are
 * checked against values of other types, and malformed input must be refused. Hand-built binary
 * lists, made by binaryList from objects produced by arrayObject or written out byte by byte,
 * exercise the value, nesting, cycle, reference and key-text bounds. Deep or disguised XML nesting
 * and the file-size bound are tested last.
 */
#include "platform/bundles/PropertyList.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <string>
#include <vector>

namespace halvern::bundles {
namespace {

// Each character becomes one byte, so embedded NULs and non-UTF-8 bytes reach the parser
// unchanged.
std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// A document-type declaration is included, so the parser has to pass over one in every XML test.
std::string xmlList(std::string_view body) {
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">)") +
           std::string(body) + "</plist>\n";
}

// The binary form of an XML list, as libplist writes it.
std::vector<std::uint8_t> binaryOf(std::string_view xml) {
    // libplist's own reader and writer do the conversion. The tree and the output buffer are both
    // freed once the bytes are copied out.
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
    EXPECT_NE(root, nullptr);
    char* out = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &out, &length);
    std::vector<std::uint8_t> result(out, out + length);
    std::free(out);
    plist_free(root);
    return result;
}

// Covers every value type, together with a character entity and non-ASCII UTF-8 text. The date
// lies one minute after the reference date.
const std::string sample = xmlList(R"(<dict>
    <key>CFBundleExecutable</key><string>Example</string>
    <key>CFBundleIdentifier</key><string>com.example.App</string>
    <key>CFBundleDisplayName</key><string>Überblick &amp; Co</string>
    <key>LSUIElement</key><true/>
    <key>Count</key><integer>-42</integer>
    <key>Scale</key><real>1.5</real>
    <key>Blob</key><data>AAEC/w==</data>
    <key>Built</key><date>2001-01-01T00:01:00Z</date>
    <key>Architectures</key><array><string>arm64</string><integer>7</integer></array>
    <key>SMPrivilegedExecutables</key><dict><key>com.example.helper</key><string>anchor apple</string></dict>
</dict>)");

void expectSample(const PropertyList& list) {
    const auto* info = list.dictionary();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(*info->text("CFBundleExecutable"), "Example");
    EXPECT_EQ(*info->text("CFBundleDisplayName"), "Überblick & Co");
    EXPECT_EQ(info->boolean("LSUIElement"), true);
    EXPECT_EQ(info->integer("Count"), -42);
    // number widens the integer -42 to -42.0, while integer keeps it exact.
    EXPECT_EQ(info->number("Count"), -42.0);
    EXPECT_EQ(info->number("Scale"), 1.5);
    EXPECT_EQ(*info->data("Blob"), (Data{0, 1, 2, 255}));
    // 00:01:00 on the reference day is 60 seconds after it.
    EXPECT_EQ(*info->object("Built")->date(), Date{60});
    // "arm64" and 7 build PropertyList values through the text and integral constructors; 7 is
    // stored as a 64-bit integer.
    EXPECT_EQ(*info->array("Architectures"), (Array{"arm64", 7}));
    EXPECT_EQ(*info->dictionary("SMPrivilegedExecutables")->text("com.example.helper"), "anchor apple");
}

TEST(PropertyList, ReadsXMLAndBinaryAlike) {
    const auto fromXML = parsePropertyList(bytes(sample));
    ASSERT_TRUE(fromXML);
    expectSample(*fromXML);
    const auto fromBinary = parsePropertyList(binaryOf(sample));
    ASSERT_TRUE(fromBinary);
    expectSample(*fromBinary);
    // Compares the whole value trees through the variant's equality.
    EXPECT_EQ(*fromXML, *fromBinary);
}

TEST(PropertyList, TypedLookUpsIgnoreOtherTypes) {
    const auto list = parsePropertyList(bytes(sample));
    ASSERT_TRUE(list);
    const auto& info = *list->dictionary();
    // Each look-up answers absent for a value of another type. A real is not turned into an
    // integer, and a text is not turned into a number.
    EXPECT_EQ(info.text("LSUIElement"), nullptr);
    EXPECT_EQ(info.boolean("Count"), std::nullopt);
    EXPECT_EQ(info.integer("Scale"), std::nullopt);
    EXPECT_EQ(info.dictionary("Architectures"), nullptr);
    EXPECT_EQ(info.array("Missing"), nullptr);
    EXPECT_EQ(info.number("CFBundleExecutable"), std::nullopt);
}

TEST(PropertyList, RefusesWhatIsNotAPropertyList) {
    // The 40 zero bytes make the list long enough to hold a header and a trailer, but the
    // trailer's offset size reads 0, which is outside 1 to 8.
    const std::vector<std::string> cases = {
        "",
        "not a property list",
        xmlList("<dict><key>a</key>"),                 // cut short
        xmlList("<dict><key>a</key><string>b</dict>"), // mismatched tags
        "bplist00",                                    // header only
        std::string("bplist00") + std::string(40, '\0'),
        xmlList("<string>\xff\xfe</string>"), // text that is not UTF-8
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(parsePropertyList(bytes(text))) << text;
    }
    auto truncated = binaryOf(sample);
    // Cutting 5 bytes shifts the last 32 bytes, so the trailer's fields are read from the wrong
    // places.
    truncated.resize(truncated.size() - 5);
    EXPECT_FALSE(parsePropertyList(truncated));
}

// A binary list whose objects are given as bytes, with one-byte offsets and references.
std::vector<std::uint8_t> binaryList(const std::vector<std::vector<std::uint8_t>>& objects,
                                     std::size_t referenceSize = 1) {
    // Offsets are written as 4-byte big-endian numbers, and the trailer records that size. The
    // trailer is 6 zero bytes, the offset size, the reference size, the object count, top object 0
    // and the table's position.
    std::vector<std::uint8_t> out = bytes("bplist00");
    std::vector<std::uint64_t> offsets;
    for (const auto& object : objects) {
        offsets.push_back(out.size());
        out.insert(out.end(), object.begin(), object.end());
    }
    const std::uint64_t table = out.size();
    for (const auto offset : offsets) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(offset >> shift));
        }
    }
    auto append64 = [&](std::uint64_t value) {
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    };
    out.insert(out.end(), 6, 0);
    out.push_back(4);
    out.push_back(static_cast<std::uint8_t>(referenceSize));
    append64(objects.size());
    append64(0);
    append64(table);
    return out;
}

// An array object holding the given references (two-byte references).
std::vector<std::uint8_t> arrayObject(const std::vector<std::uint16_t>& references) {
    // Counts up to 14 fit in the marker's low nibble. From 15 on, the nibble is 0xF and a two-byte
    // integer object follows (marker 0x11, width 1 << 1).
    std::vector<std::uint8_t> object;
    if (references.size() < 15) {
        object.push_back(static_cast<std::uint8_t>(0xA0 | references.size()));
    } else {
        object = {0xAF, 0x11, static_cast<std::uint8_t>(references.size() >> 8),
                  static_cast<std::uint8_t>(references.size())};
    }
    for (const auto reference : references) {
        object.push_back(static_cast<std::uint8_t>(reference >> 8));
        object.push_back(static_cast<std::uint8_t>(reference));
    }
    return object;
}

TEST(PropertyList, HostileBinaryListsAreRefusedBeforeTheyAreExpanded) {
    // Each array refers twice to the next: 2^40 values once expanded.
    std::vector<std::vector<std::uint8_t>> doubling;
    for (std::uint16_t i = 0; i < 40; ++i) {
        doubling.push_back(
            arrayObject({static_cast<std::uint16_t>(i + 1), static_cast<std::uint16_t>(i + 1)}));
    }
    doubling.push_back({0x09}); // true
    EXPECT_FALSE(parsePropertyList(binaryList(doubling, 2)));

    // Arrays nested 60,000 deep (libplist would recurse once per level).
    std::vector<std::vector<std::uint8_t>> deep;
    // 60,001 objects stay under the value bound, so it is the nesting bound that refuses this
    // list.
    for (std::uint32_t i = 0; i < 60000; ++i) {
        deep.push_back(arrayObject({static_cast<std::uint16_t>(i + 1)}));
    }
    deep.push_back(arrayObject({}));
    EXPECT_FALSE(parsePropertyList(binaryList(deep, 2)));

    // A cycle: the array contains itself.
    EXPECT_FALSE(parsePropertyList(binaryList({arrayObject({0})}, 2)));
    // A reference past the last object.
    EXPECT_FALSE(parsePropertyList(binaryList({arrayObject({1})}, 2)));
    // A dictionary key holding a NUL character (libplist would assert on it), in ASCII and UTF-16;
    // the same text as a value is read.
    const std::vector<std::uint8_t> dictionary = {0xD1, 0x01, 0x02};
    const std::vector<std::uint8_t> asciiWithNul = {0x52, 'a', 0x00};
    const std::vector<std::uint8_t> utf16WithNul = {0x62, 0x00, 'a', 0x00, 0x00};
    const std::vector<std::uint8_t> yes = {0x09};
    EXPECT_FALSE(parsePropertyList(binaryList({dictionary, asciiWithNul, yes})));
    EXPECT_FALSE(parsePropertyList(binaryList({dictionary, utf16WithNul, yes})));
    EXPECT_FALSE(parsePropertyList(binaryList({dictionary, yes, yes}))); // a key that is no text
    // A NUL is refused only in a key; asciiWithNul as a value parses.
    const auto plain = parsePropertyList(binaryList({dictionary, {0x51, 'a'}, asciiWithNul}));
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->dictionary()->text("a"), nullptr);
    EXPECT_FALSE(
        parsePropertyList(bytes(std::string("<plist><dict><key>a\0</key><true/></dict></plist>", 48))));

    // Nesting at the limit passes; one more level does not.
    std::vector<std::vector<std::uint8_t>> nested;
    // 255 arrays each referring to the next, plus an empty one, make 256 nested containers,
    // exactly maximumPropertyListNesting. Adding one more array gives 257.
    for (std::uint16_t i = 0; i + 1u < maximumPropertyListNesting; ++i) {
        nested.push_back(arrayObject({static_cast<std::uint16_t>(i + 1)}));
    }
    nested.push_back(arrayObject({}));
    EXPECT_TRUE(parsePropertyList(binaryList(nested, 2)));
    nested.back() = arrayObject({static_cast<std::uint16_t>(nested.size())});
    nested.push_back(arrayObject({}));
    EXPECT_FALSE(parsePropertyList(binaryList(nested, 2)));
}

TEST(PropertyList, DeepXMLIsRefusedWithoutExhaustingTheStack) {
    // Nesting as deep as fits the size bound: libplist builds it, but would free it with one
    // stack frame per level (270,000 arrays overflow a thread's 8 MiB).
    struct Case {
        const char* open;
        const char* close;
        int levels;
    };
    for (const auto& [open, close, levels] :
         {Case{"<array>", "</array>", 270000}, Case{"<dict><key>k</key>", "</dict>", 160000}}) {
        std::string body;
        for (int i = 0; i < levels; ++i) {
            body += open;
        }
        for (int i = 0; i < levels; ++i) {
            body += close;
        }
        const auto list = xmlList(body);
        ASSERT_LE(list.size(), maximumPropertyListBytes);
        EXPECT_FALSE(parsePropertyList(bytes(list))) << open;
    }
}

TEST(PropertyList, XMLNestingCountsOnlyWhatOpensAContainer) {
    auto nestedArrays = [](std::size_t levels, std::string_view inside) {
        std::string body;
        for (std::size_t i = 0; i < levels; ++i) {
            body += "<array>";
        }
        body += inside;
        for (std::size_t i = 0; i < levels; ++i) {
            // The space before '>' still ends the tag's name, so these closings are counted.
            body += "</array >";
        }
        return xmlList(body);
    };
    EXPECT_TRUE(parsePropertyList(bytes(nestedArrays(maximumPropertyListNesting, ""))));
    EXPECT_FALSE(parsePropertyList(bytes(nestedArrays(maximumPropertyListNesting + 1, ""))));
    // Empty containers, comments and CDATA open nothing; closing tags hidden in them, or in a
    // document-type declaration, close nothing.
    std::string siblings;
    for (int i = 0; i < 1000; ++i) {
        // Per repetition, the empty tags open nothing and the array pair opens and closes. The
        // comment and CDATA are skipped, so nesting never passes 11.
        siblings += "<array/><dict/><array></array><!-- <array> --><string><![CDATA[<dict>]]></string>";
    }
    EXPECT_TRUE(parsePropertyList(bytes(nestedArrays(10, siblings))));
    std::string hiddenClosings;
    for (std::size_t i = 0; i < maximumPropertyListNesting + 1; ++i) {
        // libplist passes over a document-type declaration anywhere, with its "[...]" subset.
        hiddenClosings +=
            "<array><!-- </array> --><string><![CDATA[</array>]]></string><!DOCTYPE a [ > </array> ]>";
    }
    EXPECT_FALSE(parsePropertyList(bytes(xmlList(hiddenClosings))));
}

TEST(PropertyList, ReadsFilesWithinTheBound) {
    // Named by process id so that separate runs of the test do not share files.
    const auto folder =
        std::filesystem::temp_directory_path() / ("halvern-plist-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto write = [&](const std::string& name, const std::string& content) {
        std::FILE* file = std::fopen((folder / name).c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
        return folder / name;
    };
    EXPECT_TRUE(readPropertyList(write("Info.plist", sample)));
    // Over the bound, even though the content is a valid list.
    const auto padding = std::string(maximumPropertyListBytes, ' ');
    EXPECT_FALSE(readPropertyList(write("Large.plist", sample + padding)));
    EXPECT_FALSE(readPropertyList(folder / "Missing.plist"));
    EXPECT_FALSE(readPropertyList(folder)); // a folder is not a file
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace halvern::bundles
