/*
 * Turns property-list bytes, binary or XML, into the PropertyList value tree and provides typed
 * look-ups on it. readPropertyList reads a regular file up to the size cap. parsePropertyList
 * checks the size and the format's bounds before handing the bytes to libplist. convert then walks
 * libplist's tree recursively into owned values, after which libplist's tree is freed. Any node
 * that fails to convert (text that is not UTF-8, a container past the nesting limit, an
 * unsupported node type) makes the whole result absent, never partial. Dictionary look-ups give
 * null or absent both for a missing key and for a value of another type.
 */
#include "platform/bundles/PropertyList.h"

#include "platform/bundles/PropertyListBounds.h"
#include "platform/files/BoundedRead.h"
#include "foundation/Text.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <plist/plist.h>

namespace halvern::bundles {

// ---- typed look-ups ----

std::optional<double> PropertyList::number() const {
    // The integer case is tried first and widened to double; an integer beyond 2^53 in magnitude
    // is rounded to the nearest double.
    if (const auto* value = integer()) {
        return static_cast<double>(*value);
    }
    if (const auto* value = real()) {
        return *value;
    }
    return std::nullopt;
}

const PropertyList* Dictionary::object(std::string_view key) const {
    const auto found = find(key);
    return found == end() ? nullptr : &found->second;
}

const std::string* Dictionary::text(std::string_view key) const {
    const auto* value = object(key);
    return value ? value->text() : nullptr;
}

std::optional<bool> Dictionary::boolean(std::string_view key) const {
    const auto* value = object(key);
    // A key that holds something other than a boolean gives absent, just as a missing key does.
    if (const auto* flag = value ? value->boolean() : nullptr) {
        return *flag;
    }
    return std::nullopt;
}

std::optional<std::int64_t> Dictionary::integer(std::string_view key) const {
    const auto* value = object(key);
    if (const auto* number = value ? value->integer() : nullptr) {
        return *number;
    }
    return std::nullopt;
}

std::optional<double> Dictionary::number(std::string_view key) const {
    const auto* value = object(key);
    return value ? value->number() : std::nullopt;
}

const Data* Dictionary::data(std::string_view key) const {
    const auto* value = object(key);
    return value ? value->data() : nullptr;
}

const Array* Dictionary::array(std::string_view key) const {
    const auto* value = object(key);
    return value ? value->array() : nullptr;
}

const Dictionary* Dictionary::dictionary(std::string_view key) const {
    const auto* value = object(key);
    return value ? value->dictionary() : nullptr;
}

// ---- parsing ----

namespace {

// PlistFree releases a libplist node tree. Free releases what this code takes back from libplist
// with free: the dictionary iterator and each key string.
struct PlistFree {
    void operator()(void* node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, PlistFree>;

struct Free {
    void operator()(void* memory) const { std::free(memory); }
};

std::optional<std::string> utf8Text(const char* bytes, std::size_t length) {
    // A null pointer is taken as empty text rather than read; the result must still be valid
    // UTF-8.
    std::string text(bytes ? bytes : "", bytes ? length : 0);
    if (!text::isValidUTF8(text)) {
        return std::nullopt;
    }
    return text;
}

// libplist's tree as our value; `nesting` counts the containers around the node.
std::optional<PropertyList> convert(plist_t node, std::size_t nesting) {
    // Recurses only through arrays and dictionaries; each level passes nesting + 1 to the next.
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return PropertyList(value != 0);
    }
    case PLIST_UINT: {
        // libplist keeps negative integers in the same 64 bits.
        std::uint64_t value = 0;
        plist_get_uint_val(node, &value);
        // The cast restores a negative value: -1 stored as all 64 bits set comes back as -1.
        return PropertyList(static_cast<std::int64_t>(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return PropertyList(value);
    }
    case PLIST_STRING: {
        std::uint64_t length = 0;
        const char* bytes = plist_get_string_ptr(node, &length);
        auto text = utf8Text(bytes, length);
        if (!text) {
            return std::nullopt;
        }
        return PropertyList(std::move(*text));
    }
    case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        const auto* first = reinterpret_cast<const std::uint8_t*>(bytes);
        return PropertyList(bytes ? Data(first, first + length) : Data());
    }
    case PLIST_DATE: {
        std::int32_t seconds = 0;
        std::int32_t microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        // The date is seconds plus a fraction of a second: seconds 10 and microseconds 250000 give
        // 10.25.
        return PropertyList(Date{static_cast<double>(seconds) + static_cast<double>(microseconds) / 1e6});
    }
    case PLIST_ARRAY: {
        // The root container has nesting 0. With a limit of N, containers at depths 0 to N-1
        // convert, and one at depth N fails the whole parse, which bounds the depth of the
        // recursion.
        if (nesting >= maximumPropertyListNesting) {
            return std::nullopt;
        }
        Array items;
        const std::uint32_t count = plist_array_get_size(node);
        items.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            plist_t item = plist_array_get_item(node, i);
            // A missing item is treated like a failed conversion, and the whole array is refused.
            auto value = item ? convert(item, nesting + 1) : std::nullopt;
            if (!value) {
                return std::nullopt;
            }
            items.push_back(std::move(*value));
        }
        return PropertyList(std::move(items));
    }
    case PLIST_DICT: {
        if (nesting >= maximumPropertyListNesting) {
            return std::nullopt;
        }
        Dictionary entries;
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        // The iterator is owned before the loop, so every early return frees it.
        const std::unique_ptr<void, Free> ownedIterator(iterator);
        while (true) {
            char* rawKey = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, iterator, &rawKey, &item);
            // Each key is owned as soon as it is returned, so it is freed on every turn, including
            // the one that ends the loop.
            const std::unique_ptr<char, Free> ownedKey(rawKey);
            // A null item marks the end of the dictionary.
            if (!item) {
                break;
            }
            auto key = rawKey ? utf8Text(rawKey, std::strlen(rawKey)) : std::nullopt;
            auto value = key ? convert(item, nesting + 1) : std::nullopt;
            if (!value) {
                return std::nullopt;
            }
            // insert_or_assign keeps the last value when a key appears more than once.
            entries.insert_or_assign(std::move(*key), std::move(*value));
        }
        return PropertyList(std::move(entries));
    }
    default:
        // Keyed-archive identifiers and stray keys are not property-list values.
        return std::nullopt;
    }
}

bool isBinary(std::span<const std::uint8_t> bytes) {
    // Binary property lists start with this eight-byte magic; any other input is handed to the XML
    // parser.
    static constexpr std::string_view magic = "bplist00";
    return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

} // namespace

std::optional<PropertyList> parsePropertyList(std::span<const std::uint8_t> bytes) {
    // Empty or oversized input is refused before any bounds check or parse runs.
    if (bytes.empty() || bytes.size() > maximumPropertyListBytes) {
        return std::nullopt;
    }
    const auto* data = reinterpret_cast<const char*>(bytes.data());
    const auto length = static_cast<std::uint32_t>(bytes.size());
    plist_t root = nullptr;
    if (isBinary(bytes)) {
        // The bounds checks run first, so libplist parses only input that has passed them.
        if (!bounds::binaryWithinBounds(bytes)) {
            return std::nullopt;
        }
        plist_from_bin(data, length, &root);
    } else {
        if (!bounds::xmlWithinBounds(bytes)) {
            return std::nullopt;
        }
        plist_from_xml(data, length, &root);
    }
    // Ownership is taken before root is tested, so the tree is freed on every return after this
    // point, including when convert fails.
    const Node owned(root);
    if (!root) {
        return std::nullopt;
    }
    // convert builds owned values, so nothing returned points into the tree freed when owned goes
    // out of scope.
    return convert(root, 0);
}

std::optional<PropertyList> readPropertyList(const std::filesystem::path& file) {
    // The read is capped at the same byte limit that parsePropertyList enforces; a file that
    // cannot be read as a regular file gives absent.
    const auto bytes = files::readRegularFile(file, maximumPropertyListBytes);
    if (!bytes) {
        return std::nullopt;
    }
    return parsePropertyList(*bytes);
}

} // namespace halvern::bundles
