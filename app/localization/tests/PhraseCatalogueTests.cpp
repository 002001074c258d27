#include "app/localization/PhraseCatalogue.h"
#include "foundation/Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>

namespace halvern::L10n {
namespace {

std::vector<std::string_view> placeholders(std::string_view text) {
    std::vector<std::string_view> found;
    for (auto open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
        auto end = open + 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
            ++end;
        }
        if (end > open + 1 && end < text.size() && text[end] == '}') {
            found.push_back(text.substr(open, end + 1 - open));
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

TEST(PhraseCatalogueTest, TheFileHoldsEveryPhraseUnderItsKeysOnceWithTheSamePlaceholdersInBothWordings) {
    const auto file = parsePhraseFile(phraseCatalogueFile());
    ASSERT_FALSE(file.faultyLine) << "line " << *file.faultyLine;

    std::set<std::string_view> keys;
    std::size_t keyCount = 0;
    for (const auto& row : file.rows) {
        for (const auto key : keysOf(row)) {
            ++keyCount;
            EXPECT_TRUE(keys.insert(key).second) << "key twice: " << key;
        }
        EXPECT_TRUE(text::isValidUTF8(row.english) && text::isValidUTF8(row.russian)) << row.english;
        EXPECT_EQ(placeholders(row.english), placeholders(row.russian)) << row.english;
        // A phrase with values has one key, so that its call site builds exactly that wording.
        if (!placeholders(row.english).empty()) {
            EXPECT_NE(row.keys, PhraseKeys::both) << row.english;
        }
    }
    // The interface's own phrases (448 rows, 847 keys), and those added since for what the system says
    // beyond them.
    EXPECT_GE(file.rows.size(), 448u);
    EXPECT_GE(keyCount, 847u);

    // A phrase without values found by one wording only shares its other wording with a phrase
    // that has it as a key.
    for (const auto& row : file.rows) {
        if ((row.keys == PhraseKeys::english || row.keys == PhraseKeys::russian) &&
            placeholders(row.english).empty()) {
            const auto other = row.keys == PhraseKeys::english ? row.russian : row.english;
            EXPECT_TRUE(keys.contains(other)) << row.english;
        }
    }

    // The extra keys: one other name of Help, and the former wordings of texts that named another
    // platform's facilities, so that callers written with them get the wording true here.
    const auto namesAnotherPlatform = [](std::string_view key) {
        for (const std::string_view word : {"Mac", "macOS", "Apple", "System Settings", "Low Data Mode"}) {
            if (key.find(word) != std::string_view::npos) {
                return true;
            }
        }
        return false;
    };
    std::size_t reworded = 0;
    for (const auto& row : file.rows) {
        if (row.furtherKeys.empty() || row.furtherKeys == std::vector<std::string_view>{"Справка"}) {
            continue;
        }
        ++reworded;
        EXPECT_TRUE(std::any_of(row.furtherKeys.begin(), row.furtherKeys.end(), namesAnotherPlatform)) << row.english;
        EXPECT_FALSE(namesAnotherPlatform(row.english)) << row.english;
    }
    EXPECT_EQ(reworded, 28u);

    // Built into the lookup's table, every key is there once.
    EXPECT_EQ(catalogue().size(), keyCount);
}

// The Russian wordings speak to the user formally: none uses the informal pronoun or a verb in its person.
TEST(PhraseCatalogueTest, TheRussianWordingsAddressTheUserFormally) {
    const std::set<std::string_view> informal = {"ты",    "тебя",  "тебе",  "тобой",  "твой",  "твоя",
                                                 "твоё",  "твое",  "твои",  "твоего", "твоей", "твоему",
                                                 "твоим", "твоём", "твоем", "твою",   "твоих", "твоими"};
    const auto words = [](std::string_view text) {
        // Words as runs of letters: ASCII ones and every byte of a multi-byte character.
        std::vector<std::string> found;
        std::string word;
        for (const char c : std::string(text) + " ") {
            if (static_cast<unsigned char>(c) >= 0x80 || std::isalpha(static_cast<unsigned char>(c))) {
                word += c;
            } else if (!word.empty()) {
                found.push_back(text::lowercased(word));
                word.clear();
            }
        }
        return found;
    };
    const auto file = parsePhraseFile(phraseCatalogueFile());
    ASSERT_FALSE(file.faultyLine);
    for (const auto& row : file.rows) {
        for (const auto& word : words(row.russian)) {
            EXPECT_FALSE(informal.contains(word)) << word << " in " << row.russian;
            // включишь, можешь, разрешишь: the second person singular.
            EXPECT_FALSE(word.size() > 6 && word.ends_with("шь")) << word << " in " << row.russian;
        }
    }
}

TEST(PhraseCatalogueTest, BlanksHyphensAndTypographicCharactersAreKeptExactly) {
    const auto& entries = catalogue();
    const char* keys[] = {
        "Wi-Fi",
        "Wi\u2011Fi", // non-breaking hyphen
        "↓ {0}   ↑ {1}",
        "↓ {0}  ↑ {1}",
        " ↑",
        "↑ ",
        "Flow owner: ",
        "Владелец потока: ",
        "Last transfer: ",
        "Add Application…",
        "What’s New",
    };
    for (const char* key : keys) {
        EXPECT_TRUE(entries.contains(key)) << key;
    }
    EXPECT_EQ(entries.at("Wi\u2011Fi").russian, "Wi\u2011Fi");
    for (const char* absent : {"Wi–Fi", "↓ {0} ↑ {1}", "↓ {0}    ↑ {1}", "Flow owner:", "↑", "What's New"}) {
        EXPECT_FALSE(entries.contains(absent)) << absent;
    }
    EXPECT_EQ(entries.at("Flow owner: ").russian, "Владелец потока: ");
    EXPECT_EQ(entries.at("Справка").english, "Help");
}

TEST(PhraseCatalogueTest, LinesThatAreNotPhrasesAndKeysGivenTwiceAreFound) {
    struct Case {
        const char* text;
        std::optional<std::size_t> faultyLine;
    };
    const Case cases[] = {
        {"# comment\n\n\"A\"\t\"Б\"\tboth\n", std::nullopt},
        {"\"A\"\t\"Б\"\tboth", std::nullopt}, // no newline at the end
        {"\"A\"\t\"A\"\tone\n\"B\"\t\"В\"\tenglish\t\"Бэ\"\n", std::nullopt},
        {"\"A\"\t\"Б\"\n", 1},               // no keys column
        {"\"A\"\t\"Б\"\tall\n", 1},          // unknown keys
        {"\"A\"\t\"Б\"\tboth\r\n", 1},       // carriage return
        {"\"A\"\t\"Б\"\tBoth\n", 1},
        {"\n\"A\" \t\"Б\"\tboth\n", 2},      // a blank outside the quotes
        {"A\t\"Б\"\tboth\n", 1},
        {"\"A\"\t\"Б\"\tboth\tБэ\n", 1},      // an unquoted further key
        {"\"A\"B\"\t\"Б\"\tboth\n", 1},      // a quote inside
        {"\"\t\"Б\"\tboth\n", 1},
        {"\"A\"\t\"Б\"\tone\n", 1},          // one text, two wordings
        {"\"A\"\t\"A\"\tboth\n", 1},         // two keys, one text
        {"\"A\"  \"Б\"  both\n", 1},         // blanks for tabs
    };
    for (const auto& [text, faultyLine] : cases) {
        EXPECT_EQ(parsePhraseFile(text).faultyLine, faultyLine) << text;
    }
    const auto parsed = parsePhraseFile("\"A\"\t\"Б\"\tboth\n\"C\"\t\"Б\"\tboth\n");
    ASSERT_FALSE(parsed.faultyLine);
    EXPECT_FALSE(buildCatalogue(parsed.rows));
    const auto distinct = parsePhraseFile("\"A\"\t\"Б\"\tboth\n\"C\"\t\"Б\"\tenglish\n");
    ASSERT_TRUE(buildCatalogue(distinct.rows));
    EXPECT_EQ(buildCatalogue(distinct.rows)->size(), 3u);
}

} // namespace
} // namespace halvern::L10n
