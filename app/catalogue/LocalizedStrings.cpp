/*
 * Parses a localized strings table into a map from key to value. It accepts a binary or XML
 * property list, or the text form of quoted pairs. Text is first decoded to UTF-16: from UTF-16
 * when it starts with a byte order mark, else as UTF-8. Tokens then reads `key = value;` or bare
 * `key;` entries separated by blanks and comments. Any malformed entry fails the whole table, and
 * a repeated key keeps its last value. readStringsTable adds a size-bounded read of a regular file
 * in front.
 */
#include "app/catalogue/LocalizedStrings.h"

#include "platform/bundles/PropertyList.h"
#include "platform/files/BoundedRead.h"

#include <QString>

#include <cctype>

namespace halvern {
namespace {

// A cursor over the table's text that reads its tokens.
class Tokens {
public:
    explicit Tokens(std::u16string_view text) : text(text) {}

    // Skips blanks and comments; false at a comment that does not end.
    bool skipSpace() {
        while (at < text.size()) {
            const auto c = text[at];
            // 0xFEFF is a byte order mark that can remain after decoding; it counts as a blank.
            if (c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == 0xFEFF) {
                ++at;
            } else if (text.substr(at, 2) == u"//") {
                // A line comment runs up to its newline, which the next pass skips as a blank; at
                // the end of the text it simply stops.
                while (at < text.size() && text[at] != u'\n') {
                    ++at;
                }
            } else if (text.substr(at, 2) == u"/*") {
                const auto end = text.find(u"*/", at + 2);
                // A block comment that is never closed fails the parse instead of swallowing the
                // rest of the text.
                if (end == std::u16string_view::npos) {
                    return false;
                }
                at = end + 2;
            } else {
                break;
            }
        }
        return true;
    }

    bool atEnd() const { return at >= text.size(); }

    bool take(char16_t c) {
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }

    // A quoted string with its escapes, or a bare word.
    std::optional<std::u16string> string() {
        if (at >= text.size()) {
            return std::nullopt;
        }
        std::u16string value;
        if (text[at] != u'"') {
            // A bare word is letters, digits and a few punctuation marks. An empty word means the
            // cursor is on something else, such as "=" or ";", and fails.
            while (at < text.size() && isWordCharacter(text[at])) {
                value += text[at++];
            }
            return value.empty() ? std::nullopt : std::optional(value);
        }
        ++at;
        while (at < text.size() && text[at] != u'"') {
            auto c = text[at++];
            // A backslash as the very last unit is kept as it is, and the missing closing quote
            // then fails the string.
            if (c == u'\\' && at < text.size()) {
                c = text[at++];
                switch (c) {
                case u'n': c = u'\n'; break;
                case u't': c = u'\t'; break;
                case u'r': c = u'\r'; break;
                case u'U':
                case u'u': {
                    char16_t unit = 0;
                    int digits = 0;
                    while (digits < 4 && at < text.size() && std::isxdigit(text[at] < 128 ? int(text[at]) : 0)) {
                        const auto d = text[at++];
                        // OR-ing 0x20 lowercases a letter digit: 'F' becomes 'f', which gives 15.
                        unit = char16_t(unit * 16 + (d <= u'9' ? d - u'0' : (d | 0x20) - u'a' + 10));
                        ++digits;
                    }
                    if (digits == 0) {
                        return std::nullopt;
                    }
                    c = unit;
                    break;
                }
                default: break; // \" \\ and any other character stand for themselves
                }
            }
            value += c;
        }
        // Reaching the end of the text before the closing quote fails the string.
        if (!take(u'"')) {
            return std::nullopt;
        }
        return value;
    }

private:
    static bool isWordCharacter(char16_t c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
               c == u'.' || c == u'$' || c == u'-' || c == u'/' || c == u':';
    }

    std::u16string_view text;
    std::size_t at = 0;
};

std::string utf8(const std::u16string& text) {
    return QString::fromUtf16(text.data(), qsizetype(text.size())).toStdString();
}

std::optional<std::map<std::string, std::string>> fromPropertyList(std::string_view bytes) {
    const auto list = bundles::parsePropertyList(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    const auto* dictionary = list ? list->dictionary() : nullptr;
    if (dictionary == nullptr) {
        return std::nullopt;
    }
    std::map<std::string, std::string> table;
    for (const auto& [key, value] : *dictionary) {
        // Values that are not text are skipped, not treated as an error.
        if (const auto* text = value.text()) {
            table.emplace(key, *text);
        }
    }
    return table;
}

} // namespace

std::optional<std::map<std::string, std::string>> parseStringsTable(std::string_view bytes) {
    // Either the binary property list's leading magic or an XML plist tag anywhere in the bytes
    // picks the property-list parser.
    if (bytes.starts_with("bplist") || bytes.find("<plist") != std::string_view::npos) {
        return fromPropertyList(bytes);
    }
    QString decoded;
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        // A first byte of 0xFF means little endian, so bytes 0x41 0x00 give u'A'. An odd trailing
        // byte is dropped.
        const bool little = bytes[0] == '\xFF';
        std::u16string units;
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            const auto first = static_cast<unsigned char>(bytes[i]);
            const auto second = static_cast<unsigned char>(bytes[i + 1]);
            units += little ? char16_t(first | (second << 8)) : char16_t((first << 8) | second);
        }
        decoded = QString::fromUtf16(units.data(), qsizetype(units.size()));
    } else {
        decoded = QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    }
    const std::u16string text = decoded.toStdU16String();
    Tokens tokens(text);
    std::map<std::string, std::string> table;
    while (true) {
        if (!tokens.skipSpace()) {
            return std::nullopt;
        }
        if (tokens.atEnd()) {
            return table;
        }
        auto key = tokens.string();
        if (!key || !tokens.skipSpace()) {
            return std::nullopt;
        }
        // A key with no "=" maps to itself: "Done;" gives Done → Done.
        auto value = key;
        if (tokens.take(u'=')) {
            if (!tokens.skipSpace() || !(value = tokens.string()) || !tokens.skipSpace()) {
                return std::nullopt;
            }
        }
        if (!tokens.take(u';')) {
            return std::nullopt;
        }
        // insert_or_assign lets a later duplicate key replace the earlier value.
        table.insert_or_assign(utf8(*key), utf8(*value));
    }
}

std::optional<std::map<std::string, std::string>> readStringsTable(const std::filesystem::path& file) {
    // A file larger than largestStringsFile, or one that is not a regular file or cannot be read,
    // gives nothing.
    const auto bytes = files::readRegularFile(file, largestStringsFile);
    if (!bytes) {
        return std::nullopt;
    }
    return parseStringsTable(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

} // namespace halvern
