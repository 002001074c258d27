/*
 * Tests the strings-table parser, ApplicationDisplayName's choice of the name shown for a row, and
 * the availability labels. Bundles are made unsigned in a temporary root. They are given
 * localisation folders whose InfoPlist.strings files are written in UTF-8 or in UTF-16 with a
 * byte-order mark. Each fixture test starts from an empty shared name cache, so its cache counts
 * are exact.
 */
#include "app/catalogue/ApplicationAvailability.h"
#include "app/catalogue/ApplicationDisplayName.h"
#include "app/catalogue/LocalizedStrings.h"
#include "app/localization/L10n.h"
#include "tests/support/Signing.h"
#include "tests/support/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <fstream>

namespace halvern {
namespace {

namespace fs = std::filesystem;
using namespace halvern::testing;
using ApplicationDisplayName::displayName;

// Creates the parent folders first; binary mode writes the bytes unchanged, which the UTF-16
// fixtures need.
void writeFile(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// Encodes as UTF-16 little-endian behind its byte-order mark, low byte of each code unit first:
// u"A" gives FF FE 41 00.
std::string utf16le(const std::u16string& text) {
    std::string bytes = "\xFF\xFE";
    for (const auto unit : text) {
        bytes += char(unit & 0xff);
        bytes += char(unit >> 8);
    }
    return bytes;
}

class DisplayNames : public ::testing::Test {
protected:
    // The name cache is shared, so emptying it keeps one test's entries out of another's counts.
    void SetUp() override { ApplicationDisplayName::emptyCache(); }

    // An unsigned bundle with identifier com.example.<name>; texts become extra Info.plist
    // entries.
    fs::path bundle(const std::string& name, std::map<std::string, std::string> texts = {}) {
        BundleLayout layout;
        layout.name = name;
        layout.bundleIdentifier = "com.example." + name;
        layout.executableName = name;
        layout.otherTexts = std::move(texts);
        return signing.makeBundle(root.path() / "Applications", layout, std::nullopt);
    }

    TemporaryRoot root;
    TestSigning signing{root};
};

TEST(StringsTables, ReadInEachForm) {
    const auto expected = std::map<std::string, std::string>{{"CFBundleDisplayName", "Заметки \"Pro\""}, {"CFBundleName", "Notes"}};
    EXPECT_EQ(parseStringsTable("/* names */\n\"CFBundleDisplayName\" = \"Заметки \\\"Pro\\\"\";\n"
                                "// short\nCFBundleName = \"Notes\";\n"),
              expected);
    // The UTF-16 form uses a \U escape and an unquoted value, and must give the same table as the
    // UTF-8 form above.
    EXPECT_EQ(parseStringsTable(utf16le(u"\"CFBundleDisplayName\" = \"\\U0417аметки \\\"Pro\\\"\"; CFBundleName=Notes;")),
              expected);
    EXPECT_EQ(parseStringsTable("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleName</key>"
                                "<string>Notes</string></dict></plist>"),
              (std::map<std::string, std::string>{{"CFBundleName", "Notes"}}));
    // Each broken text (no closing semicolon, no value, an open comment, an open string) fails the
    // whole parse rather than giving a partial table.
    for (const char* broken : {"\"a\" = \"b\"", "\"a\" = ;", "/* open", "\"a\" = \"b"}) {
        EXPECT_EQ(parseStringsTable(broken), std::nullopt) << broken;
    }
}

TEST_F(DisplayNames, FromBundlesWithAndWithoutLocalisations) {
    const auto plain = bundle("Plain", {{"CFBundleName", "Plain Tool"}});
    const auto localized = bundle("Jotter", {{"CFBundleDisplayName", "Jotter"}});
    writeFile(localized / "Contents/Resources/ru.lproj/InfoPlist.strings",
              utf16le(u"\"CFBundleDisplayName\" = \"Заметки\";"));
    writeFile(localized / "Contents/Resources/en.lproj/InfoPlist.strings", "\"CFBundleDisplayName\" = \"Jotter EN\";");
    const auto oldStyle = bundle("Old");
    // Only an old-style language folder name; it is still found for Russian.
    writeFile(oldStyle / "Contents/Resources/Russian.lproj/InfoPlist.strings", "CFBundleName = \"Старое\";");
    const auto untranslated = bundle("Raw", {{"CFBundleName", "Raw Tool"}});
    // A display name equal to its own key counts as untranslated, so the Russian CFBundleName is
    // used.
    writeFile(untranslated / "Contents/Resources/ru.lproj/InfoPlist.strings",
              "CFBundleDisplayName = CFBundleDisplayName; CFBundleName = \"Сырой\";");
    const auto empty = bundle("Empty", {{"CFBundleName", "Empty"}});
    // An empty translated name is passed over; the expected result is Empty.
    writeFile(empty / "Contents/Resources/ru.lproj/InfoPlist.strings", "CFBundleDisplayName = \"\";");

    struct Case {
        std::string name;
        std::optional<std::string> path;
        HalvernLanguage language;
        std::string expected;
    };
    const auto ru = HalvernLanguage::russian;
    const auto en = HalvernLanguage::english;
    // "Jotter 2" keeps its space-separated trailing number on the translated name, while "Jotter2"
    // has none to keep; a missing bundle, no path, or a path inside the bundle all give the name
    // as passed.
    const Case cases[] = {
        {"Jotter", localized.string(), ru, "Заметки"},
        {"Jotter", localized.string(), en, "Jotter EN"},
        {"Jotter 2", localized.string(), ru, "Заметки 2"},
        {"Jotter2", localized.string(), ru, "Заметки"},
        {"Plain", plain.string(), ru, "Plain Tool"},
        {"Old", oldStyle.string(), ru, "Старое"},
        {"Raw", untranslated.string(), ru, "Сырой"},
        {"Empty", empty.string(), ru, "Empty"},
        {"Gone", (root.path() / "Applications/Gone.app").string(), ru, "Gone"},
        {"Jotter", std::nullopt, ru, "Jotter"},
        {"Jotter", (localized / "Contents").string(), ru, "Jotter"},
        // A name that is a phrase of the catalogue is its wording, path or not.
        {"Unavailable", localized.string(), ru, "Недоступно"},
        {"Недоступно", std::nullopt, en, "Unavailable"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(displayName(c.name, c.path, c.language), c.expected) << c.name << " " << c.path.value_or("-");
    }
    // A name that already ends with the number keeps one copy of it.
    const auto numbered = bundle("Numbered");
    writeFile(numbered / "Contents/Resources/ru.lproj/InfoPlist.strings", "CFBundleDisplayName = \"Тул 2\";");
    // Without this rule the number would be appended a second time.
    EXPECT_EQ(displayName("Tool 2", numbered.string(), ru), "Тул 2");
}

TEST_F(DisplayNames, CacheKeysKeepTheirPartsApart) {
    // With language, path and name joined by colons these two would share one entry.
    const auto first = bundle("a", {{"CFBundleName", "First"}});
    const auto second = bundle("a:b", {{"CFBundleName", "Second"}});
    const auto firstPath = first.string();
    const auto secondPath = second.string();
    // Checks that the two paths differ only after the a: the second is the first with ".app"
    // swapped for ":b.app".
    ASSERT_EQ(secondPath, firstPath.substr(0, firstPath.size() - 4) + ":b.app");
    // The name is "x:" plus the second path's tail after its colon; the first path's bundle still
    // gives the result, and only one entry is made.
    EXPECT_EQ(displayName("x:" + secondPath.substr(secondPath.rfind(':') + 1), firstPath, HalvernLanguage::english),
              "First");
    EXPECT_EQ(ApplicationDisplayName::cachedNameCount(), 1u);

    // Two languages, two entries; the phrase is not cached; a full cache starts again.
    displayName("First", firstPath, HalvernLanguage::russian);
    displayName("First", firstPath, HalvernLanguage::english);
    displayName("Unavailable", firstPath, HalvernLanguage::english);
    // One entry from above plus the Russian and English entries for First; the phrase adds none.
    EXPECT_EQ(ApplicationDisplayName::cachedNameCount(), 3u);
    for (std::size_t index = ApplicationDisplayName::cachedNameCount(); index < ApplicationDisplayName::cacheCapacity;
         ++index) {
        displayName("n" + std::to_string(index), firstPath, HalvernLanguage::english);
    }
    EXPECT_EQ(ApplicationDisplayName::cachedNameCount(), ApplicationDisplayName::cacheCapacity);
    // Adding past capacity empties the cache, which then holds just this entry; the other bundle
    // still gives its own name.
    EXPECT_EQ(displayName("new", secondPath, HalvernLanguage::english), "Second");
    EXPECT_EQ(ApplicationDisplayName::cachedNameCount(), 1u);
}

TEST(Availability, LabelsFollowTheInterfaceLanguage) {
    // The language is shared state, so it is saved here and set back after the checks.
    auto& state = L10n::State::shared();
    const auto before = state.language();
    state.setLanguage(HalvernLanguage::english);
    // Unknown and available rows show no label.
    EXPECT_EQ(label(ApplicationAvailability::unknown), std::nullopt);
    EXPECT_EQ(label(ApplicationAvailability::available), std::nullopt);
    EXPECT_EQ(label(ApplicationAvailability::checking), "Checking availability");
    EXPECT_EQ(label(ApplicationAvailability::runningWithoutFiles), "Running · files unavailable");
    state.setLanguage(HalvernLanguage::russian);
    EXPECT_EQ(label(ApplicationAvailability::notInstalled), "Не установлено");
    EXPECT_EQ(label(ApplicationAvailability::unavailable), "Недоступно");
    state.setLanguage(before);
    for (const auto availability : {ApplicationAvailability::unknown, ApplicationAvailability::runningWithoutFiles}) {
        // Each of these round-trips through its text form.
        EXPECT_EQ(applicationAvailabilityFromText(toText(availability)), availability);
    }
}

} // namespace
} // namespace halvern
