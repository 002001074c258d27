#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

// The phrase catalogue: for every phrase the application shows, its English and its Russian
// wording, found by the wordings that are its keys. The phrases are data, PhraseCatalogue.tsv,
// compiled in.
namespace halvern::L10n {

// Which wordings of a phrase are keys.
enum class PhraseKeys { both, english, russian, one };

struct PhraseRow {
    std::string_view english;
    std::string_view russian;
    PhraseKeys keys = PhraseKeys::both;
    std::vector<std::string_view> furtherKeys;
};

// The keys a row puts into the catalogue, in order.
std::vector<std::string_view> keysOf(const PhraseRow& row);

struct PhraseFile {
    std::vector<PhraseRow> rows;
    // The number (from 1) of the first line that is neither a row, a comment nor empty.
    std::optional<std::size_t> faultyLine;
};

// Reads the catalogue's file format (see PhraseCatalogue.tsv). The rows' texts point into `text`.
PhraseFile parsePhraseFile(std::string_view text);

// The compiled-in catalogue file.
std::string_view phraseCatalogueFile();

struct PhraseWordings {
    std::string_view russian;
    std::string_view english;
};

using Catalogue = std::unordered_map<std::string_view, PhraseWordings>;

// The catalogue of the rows, or nothing when two rows put the same key in it.
std::optional<Catalogue> buildCatalogue(const std::vector<PhraseRow>& rows);

// The catalogue of the compiled-in file, built once at first use on any thread; immutable after.
// A faulty file is a programming error that stops the process.
const Catalogue& catalogue();

} // namespace halvern::L10n
