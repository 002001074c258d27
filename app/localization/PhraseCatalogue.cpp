/*
 * Parses the compiled-in tab-separated phrase file into rows and indexes them in a hash map under
 * each key wording. Catalogue builds that map once, on first call, from the embedded text. A
 * malformed line or a key claimed twice stops the process with a message on standard error. The
 * map's keys and wordings are string views into the embedded text.
 */
#include "app/localization/PhraseCatalogue.h"

#include <cstdio>
#include <cstdlib>

namespace halvern::embedded {
extern const std::string_view phraseCatalogue;
}

namespace halvern::L10n {

namespace {

// A wording between double quotes, taken as it stands.
std::optional<std::string_view> quoted(std::string_view field) {
    if (field.size() < 2 || field.front() != '"' || field.back() != '"') {
        return std::nullopt;
    }
    field = field.substr(1, field.size() - 2);
    // There is no escaping: any quote inside the wording rejects the field.
    if (field.find('"') != std::string_view::npos) {
        return std::nullopt;
    }
    return field;
}

std::optional<PhraseKeys> keysFromText(std::string_view text) {
    if (text == "both") {
        return PhraseKeys::both;
    }
    if (text == "english") {
        return PhraseKeys::english;
    }
    if (text == "russian") {
        return PhraseKeys::russian;
    }
    if (text == "one") {
        return PhraseKeys::one;
    }
    return std::nullopt;
}

std::optional<PhraseRow> parseRow(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const auto tab = line.find('\t', start);
        // Splits on every tab, so two adjacent tabs make an empty field, which quoted then
        // rejects.
        fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) {
            break;
        }
        start = tab + 1;
    }
    // The first three fields are the English wording, the Russian wording and the key kind; any
    // further fields are extra keys.
    if (fields.size() < 3) {
        return std::nullopt;
    }
    const auto english = quoted(fields[0]);
    const auto russian = quoted(fields[1]);
    const auto keys = keysFromText(fields[2]);
    if (!english || !russian || !keys) {
        return std::nullopt;
    }
    // A phrase with one text has one key; a phrase with two has two wordings that differ.
    if ((*keys == PhraseKeys::one) != (*english == *russian)) {
        return std::nullopt;
    }
    PhraseRow row{*english, *russian, *keys, {}};
    for (std::size_t index = 3; index < fields.size(); ++index) {
        const auto key = quoted(fields[index]);
        if (!key) {
            return std::nullopt;
        }
        row.furtherKeys.push_back(*key);
    }
    return row;
}

} // namespace

std::vector<std::string_view> keysOf(const PhraseRow& row) {
    std::vector<std::string_view> keys;
    // Kinds english and one give the English wording; both gives English then Russian; russian
    // gives only Russian. The extra keys follow.
    if (row.keys != PhraseKeys::russian) {
        keys.push_back(row.english);
    }
    if (row.keys == PhraseKeys::both || row.keys == PhraseKeys::russian) {
        keys.push_back(row.russian);
    }
    keys.insert(keys.end(), row.furtherKeys.begin(), row.furtherKeys.end());
    return keys;
}

PhraseFile parsePhraseFile(std::string_view text) {
    PhraseFile file;
    std::size_t number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        // The last line need not end in a newline, and a trailing newline adds no further line.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++number;
        // Blank and comment lines are counted too, so faultyLine is the line's number in the file.
        if (line.empty() || line.front() == '#') {
            continue;
        }
        auto row = parseRow(line);
        if (!row) {
            file.faultyLine = number;
            return file;
        }
        file.rows.push_back(std::move(*row));
    }
    return file;
}

std::string_view phraseCatalogueFile() {
    return embedded::phraseCatalogue;
}

std::optional<Catalogue> buildCatalogue(const std::vector<PhraseRow>& rows) {
    std::size_t count = 0;
    for (const auto& row : rows) {
        count += keysOf(row).size();
    }
    Catalogue catalogue;
    // Room for every key at once, so the table never grows while it is filled.
    catalogue.reserve(count);
    for (const auto& row : rows) {
        for (const auto key : keysOf(row)) {
            // An insert fails on a key already present, which rejects the whole catalogue. The
            // wordings are given Russian first, in PhraseWordings' field order.
            if (!catalogue.emplace(key, PhraseWordings{row.russian, row.english}).second) {
                return std::nullopt;
            }
        }
    }
    return catalogue;
}

const Catalogue& catalogue() {
    // A function-local static is initialised once, even when first calls race, and every later
    // call returns the same map.
    static const Catalogue built = [] {
        const auto file = parsePhraseFile(phraseCatalogueFile());
        if (file.faultyLine) {
            std::fprintf(stderr, "The phrase catalogue's line %zu is not a phrase\n", *file.faultyLine);
            std::abort();
        }
        auto catalogue = buildCatalogue(file.rows);
        if (!catalogue) {
            std::fprintf(stderr, "The phrase catalogue holds a key twice\n");
            std::abort();
        }
        return std::move(*catalogue);
    }();
    return built;
}

} // namespace halvern::L10n
