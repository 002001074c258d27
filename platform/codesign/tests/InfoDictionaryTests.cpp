/*
 * Checks InfoDictionary::read against property lists that libplist writes in both XML and binary
 * form, and against inputs it must refuse. Every valid input comes from the one dictionary that
 * sampleDictionary builds and written serializes. The refusals are that same binary list with one
 * byte cut or changed, hand-written XML, and deeply nested XML. The tests expect text to answer
 * only for top-level string values, while count covers every top-level key whatever its type.
 */
#include "platform/codesign/InfoDictionary.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <string>

namespace halvern::codesign {
namespace {

// Copies the characters byte for byte, so UTF-8 text and markup reach read unchanged.
std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

// A dictionary with two texts, a number and a nested array, written by libplist.
plist_t sampleDictionary() {
    plist_t dictionary = plist_new_dict();
    plist_dict_set_item(dictionary, "CFBundleExecutable", plist_new_string("Example"));
    // A name with multi-byte UTF-8, including a character outside the Basic Multilingual Plane,
    // checks that both formats give the text back intact.
    plist_dict_set_item(dictionary, "CFBundleName", plist_new_string("Примерь ✓ 𝄞"));
    plist_dict_set_item(dictionary, "LSMinimumSystemVersion", plist_new_uint(13));
    plist_t array = plist_new_array();
    plist_array_append_item(array, plist_new_string("nested"));
    // The dictionary takes ownership of the array, so the single plist_free in written releases it
    // too.
    plist_dict_set_item(dictionary, "CFBundleDocumentTypes", array);
    return dictionary;
}

// Serializes the sample with libplist. The buffer libplist allocates is copied into the vector and
// then released with std::free, and the dictionary with plist_free, so nothing outlives the call.
std::vector<std::uint8_t> written(bool binary) {
    plist_t dictionary = sampleDictionary();
    char* data = nullptr;
    std::uint32_t length = 0;
    if (binary) {
        plist_to_bin(dictionary, &data, &length);
    } else {
        plist_to_xml(dictionary, &data, &length);
    }
    std::vector<std::uint8_t> bytes(data, data + length);
    std::free(data);
    plist_free(dictionary);
    return bytes;
}

TEST(InfoDictionary, ReadsTopLevelTextsOfXmlAndBinaryLists) {
    for (const bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "XML");
        const auto dictionary = InfoDictionary::read(written(binary));
        ASSERT_TRUE(dictionary.has_value());
        // Four keys are counted, though only two hold strings: the number and the array count but
        // give no text.
        EXPECT_EQ(dictionary->count, 4u);
        EXPECT_EQ(dictionary->text("CFBundleExecutable"), "Example");
        EXPECT_EQ(dictionary->text("CFBundleName"), "Примерь ✓ 𝄞");
        // A number is not text, even though it could be printed as one.
        EXPECT_EQ(dictionary->text("LSMinimumSystemVersion"), std::nullopt);
        EXPECT_EQ(dictionary->text("CFBundleDocumentTypes"), std::nullopt);
        EXPECT_EQ(dictionary->text("Missing"), std::nullopt);
    }
}

TEST(InfoDictionary, RefusesWhatIsNotADictionary) {
    auto binary = written(true);
    auto truncated = binary;
    // Dropping the final byte cuts into the trailer that a binary list ends with.
    truncated.resize(truncated.size() - 1);
    auto badOffsetTable = binary;
    // A binary list's trailer ends with the offset table's position, preceded by the top object's
    // index, so the last byte and the one nine from the end fall in those two fields; the changed
    // values point outside the file.
    badOffsetTable[badOffsetTable.size() - 1] = 0xff;
    auto badTopObject = binary;
    badTopObject[badTopObject.size() - 9] = 0x7f;
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
        {"empty", {}},
        {"not a property list", bytesOf("hello")},
        {"an array", bytesOf("<plist><array><string>a</string></array></plist>")},
        {"unclosed", bytesOf("<plist><dict><key>a</key><string>b</string>")},
        {"binary header only", bytesOf("bplist00")},
        {"binary, truncated", truncated},
        {"binary, offset table past the end", badOffsetTable},
        {"binary, top object out of range", badTopObject},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(InfoDictionary::read(bytes).has_value());
    }
}

TEST(InfoDictionary, RefusesDeepNestingBeforeParsing) {
    std::string deep = "<plist><dict><key>k</key>";
    // A hundred thousand arrays, none closed; the input is also unclosed, so the test only expects
    // a refusal, not which check gives it.
    for (int i = 0; i < 100000; ++i) {
        deep += "<array>";
    }
    EXPECT_FALSE(InfoDictionary::read(bytesOf(deep)).has_value());
    // Closing tags hidden in a comment do not lower the count.
    std::string hidden = "<plist><dict><key>k</key>";
    for (int i = 0; i < 100; ++i) {
        hidden += "<array><!-- </array> -->";
    }
    EXPECT_FALSE(InfoDictionary::read(bytesOf(hidden)).has_value());
    // Four levels deep and well formed: the depth limit must still let ordinary nesting through,
    // and the key after the nested array is still read.
    const auto shallow = bytesOf("<plist><dict><key>a</key><array><dict/><array/></array>"
                                 "<key>b</key><string>c</string></dict></plist>");
    const auto dictionary = InfoDictionary::read(shallow);
    ASSERT_TRUE(dictionary.has_value());
    EXPECT_EQ(dictionary->text("b"), "c");
}

} // namespace
} // namespace halvern::codesign
