#include "platform/codesign/InfoDictionary.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <plist/plist.h>
#include <string_view>

namespace halvern::codesign {
namespace {

struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

// libplist recurses once per nesting level when it reads and frees an XML list, so deeply nested
// lists are refused before it sees them. The estimate never falls below libplist's nesting:
// comments, CDATA sections, processing instructions and declarations are passed over, only exact
// closing tags close, and any tag that begins like a container opens one.
bool nestingWithinBounds(std::string_view xml) {
    constexpr int maximumNesting = 64;
    int depth = 0;
    std::size_t position = 0;
    while ((position = xml.find('<', position)) != std::string_view::npos) {
        const auto rest = xml.substr(position);
        const auto skipTo = [&](std::string_view end) {
            const auto found = xml.find(end, position + 1);
            position = found == std::string_view::npos ? xml.size() : found + end.size();
            return found != std::string_view::npos;
        };
        if (rest.starts_with("<!--")) {
            if (!skipTo("-->")) {
                return false;
            }
        } else if (rest.starts_with("<![CDATA[")) {
            if (!skipTo("]]>")) {
                return false;
            }
        } else if (rest.starts_with("<?")) {
            if (!skipTo("?>")) {
                return false;
            }
        } else if (rest.starts_with("<!")) {
            if (!skipTo(">")) {
                return false;
            }
        } else if (rest.starts_with("</dict>") || rest.starts_with("</array>")) {
            depth = depth > 0 ? depth - 1 : 0;
            position += 1;
        } else if (rest.starts_with("<dict") || rest.starts_with("<array")) {
            const auto close = rest.find('>');
            const bool empty = close != std::string_view::npos && close > 0 && rest[close - 1] == '/';
            if (!empty && ++depth > maximumNesting) {
                return false;
            }
            position += 1;
        } else {
            position += 1;
        }
    }
    return true;
}

// XML property lists go through libplist.
std::optional<InfoDictionary> readXml(std::span<const std::uint8_t> bytes) {
    if (!nestingWithinBounds({reinterpret_cast<const char*>(bytes.data()), bytes.size()})) {
        return std::nullopt;
    }
    plist_t parsed = nullptr;
    plist_from_xml(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()),
                   &parsed);
    const std::unique_ptr<void, PlistDeleter> root(parsed);
    if (!parsed || plist_get_node_type(parsed) != PLIST_DICT) {
        return std::nullopt;
    }
    InfoDictionary dictionary;
    dictionary.count = plist_dict_get_size(parsed);
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(parsed, &iterator);
    const std::unique_ptr<void, decltype(&std::free)> ownedIterator(iterator, &std::free);
    for (std::size_t i = 0; iterator != nullptr && i < dictionary.count; ++i) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(parsed, iterator, &key, &value);
        const std::unique_ptr<char, decltype(&std::free)> ownedKey(key, &std::free);
        if (key == nullptr || value == nullptr) {
            return std::nullopt;
        }
        if (plist_get_node_type(value) == PLIST_STRING) {
            std::uint64_t length = 0;
            const char* text = plist_get_string_ptr(value, &length);
            if (text != nullptr) {
                dictionary.texts.insert_or_assign(key, std::string(text, length));
            }
        }
    }
    return dictionary;
}

// Binary property lists ("bplist00") are read here rather than by libplist, whose binary reader
// can abort the process on hostile input. Only the top-level dictionary is needed: its keys and
// its text values. Every offset, count and reference is checked before it is used.
class BinaryReader {
public:
    explicit BinaryReader(std::span<const std::uint8_t> bytes) : bytes(bytes) {}

    std::optional<InfoDictionary> read() {
        constexpr std::size_t headerLength = 8;
        constexpr std::size_t trailerLength = 32;
        if (bytes.size() < headerLength + trailerLength) {
            return std::nullopt;
        }
        const auto trailer = bytes.last(trailerLength);
        offsetSize = trailer[6];
        referenceSize = trailer[7];
        objectCount = bigEndian(trailer.subspan(8, 8));
        const auto topObject = bigEndian(trailer.subspan(16, 8));
        offsetTable = bigEndian(trailer.subspan(24, 8));
        objectsEnd = bytes.size() - trailerLength;
        if (offsetSize < 1 || offsetSize > 8 || referenceSize < 1 || referenceSize > 8 || objectCount == 0 ||
            topObject >= objectCount || offsetTable < headerLength || offsetTable > objectsEnd ||
            objectCount > (objectsEnd - offsetTable) / offsetSize) {
            return std::nullopt;
        }
        const auto top = objectOffset(topObject);
        if (!top || (bytes[*top] >> 4) != 0xD) {
            return std::nullopt;
        }
        auto position = *top;
        const auto count = length(position);
        if (!count || *count > objectCount || *count > (offsetTable - position) / referenceSize / 2) {
            return std::nullopt;
        }
        InfoDictionary dictionary;
        dictionary.count = static_cast<std::size_t>(*count);
        for (std::uint64_t i = 0; i < *count; ++i) {
            const auto keyReference = bigEndian(bytes.subspan(position + i * referenceSize, referenceSize));
            const auto valueReference =
                bigEndian(bytes.subspan(position + (*count + i) * referenceSize, referenceSize));
            auto key = text(keyReference);
            if (!key || !*key || !objectOffset(valueReference)) {
                return std::nullopt;
            }
            auto value = text(valueReference);
            if (!value) {
                return std::nullopt;
            }
            if (*value) {
                dictionary.texts.insert_or_assign(std::move(**key), std::move(**value));
            }
        }
        return dictionary;
    }

private:
    static std::uint64_t bigEndian(std::span<const std::uint8_t> field) {
        std::uint64_t value = 0;
        for (const auto byte : field) {
            value = value << 8 | byte;
        }
        return value;
    }

    // Where object `reference` starts; nothing when it lies outside the object area.
    std::optional<std::size_t> objectOffset(std::uint64_t reference) const {
        if (reference >= objectCount) {
            return std::nullopt;
        }
        const auto offset = bigEndian(bytes.subspan(offsetTable + reference * offsetSize, offsetSize));
        if (offset < 8 || offset >= offsetTable) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(offset);
    }

    // The element count of the object at `position` (its marker's low nibble, or the integer
    // object that follows a nibble of 0xF); `position` moves past it.
    std::optional<std::uint64_t> length(std::size_t& position) const {
        const auto nibble = bytes[position] & 0x0F;
        ++position;
        if (nibble != 0x0F) {
            return nibble;
        }
        if (position >= offsetTable || (bytes[position] >> 4) != 0x1) {
            return std::nullopt;
        }
        const std::size_t size = std::size_t{1} << (bytes[position] & 0x0F);
        ++position;
        if (size > 8 || size > offsetTable - position) {
            return std::nullopt;
        }
        const auto value = bigEndian(bytes.subspan(position, size));
        position += size;
        return value;
    }

    // The object as text: nothing when it is malformed, an empty optional inside when it is not
    // a text.
    std::optional<std::optional<std::string>> text(std::uint64_t reference) const {
        const auto offset = objectOffset(reference);
        if (!offset) {
            return std::nullopt;
        }
        auto position = *offset;
        const auto type = bytes[position] >> 4;
        if (type != 0x5 && type != 0x6) {
            return std::optional<std::string>();
        }
        const auto count = length(position);
        const std::uint64_t unit = type == 0x5 ? 1 : 2;
        if (!count || *count > (offsetTable - position) / unit) {
            return std::nullopt;
        }
        const auto content = bytes.subspan(position, static_cast<std::size_t>(*count * unit));
        auto value = type == 0x5 ? ascii(content) : utf16(content);
        if (!value) {
            return std::nullopt;
        }
        return std::optional<std::string>(std::move(*value));
    }

    static std::optional<std::string> ascii(std::span<const std::uint8_t> content) {
        std::string out;
        for (const auto byte : content) {
            if (byte >= 0x80) {
                return std::nullopt;
            }
            out.push_back(static_cast<char>(byte));
        }
        return out;
    }

    static std::optional<std::string> utf16(std::span<const std::uint8_t> content) {
        std::string out;
        for (std::size_t i = 0; i < content.size(); i += 2) {
            std::uint32_t scalar = static_cast<std::uint32_t>(content[i]) << 8 | content[i + 1];
            if (scalar >= 0xDC00 && scalar <= 0xDFFF) {
                return std::nullopt;
            }
            if (scalar >= 0xD800 && scalar <= 0xDBFF) {
                if (i + 3 >= content.size()) {
                    return std::nullopt;
                }
                const std::uint32_t low = static_cast<std::uint32_t>(content[i + 2]) << 8 | content[i + 3];
                if (low < 0xDC00 || low > 0xDFFF) {
                    return std::nullopt;
                }
                scalar = 0x10000 + ((scalar - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
            if (scalar < 0x80) {
                out.push_back(static_cast<char>(scalar));
            } else if (scalar < 0x800) {
                out.push_back(static_cast<char>(0xC0 | scalar >> 6));
                out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
            } else if (scalar < 0x10000) {
                out.push_back(static_cast<char>(0xE0 | scalar >> 12));
                out.push_back(static_cast<char>(0x80 | (scalar >> 6 & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
            } else {
                out.push_back(static_cast<char>(0xF0 | scalar >> 18));
                out.push_back(static_cast<char>(0x80 | (scalar >> 12 & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (scalar >> 6 & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
            }
        }
        return out;
    }

    std::span<const std::uint8_t> bytes;
    std::size_t offsetSize = 0;
    std::size_t referenceSize = 0;
    std::uint64_t objectCount = 0;
    std::uint64_t offsetTable = 0;
    std::uint64_t objectsEnd = 0;
};

} // namespace

std::optional<std::string> InfoDictionary::text(std::string_view key) const {
    const auto found = texts.find(key);
    if (found == texts.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<InfoDictionary> InfoDictionary::read(std::span<const std::uint8_t> bytes) {
    constexpr std::string_view binaryMagic = "bplist00";
    if (bytes.empty() || bytes.size() > maximumLength) {
        return std::nullopt;
    }
    if (bytes.size() >= binaryMagic.size() &&
        std::memcmp(bytes.data(), binaryMagic.data(), binaryMagic.size()) == 0) {
        return BinaryReader(bytes).read();
    }
    return readXml(bytes);
}

} // namespace halvern::codesign
