/*
 * Turns defaults values into tagged JSON and back. Each value becomes a one-member object naming
 * its type, and containers hold tagged items, so decoding restores the exact kind. storable()
 * gates both directions, refusing text and keys that are not UTF-8, non-finite numbers and
 * containers nested too deep. encodeContainer and decodeContainer keep the type outside the text
 * and code only a container's contents. Parse and coding errors give no value instead of throwing.
 */
#include "platform/defaults/ValueCoding.h"

#include "foundation/Base64.h"
#include "foundation/Text.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace halvern::defaults::coding {
namespace {

using Json = nlohmann::json;

// Containers at depth nesting or deeper are refused, while scalars pass at any depth: the items of
// a top-level array are checked at nesting 1, theirs at 2. Booleans, integers and data always
// pass.
bool storable(const Value& value, std::size_t nesting) {
    if (const auto* text = value.text()) {
        return text::isValidUTF8(*text);
    }
    if (const auto* real = value.real()) {
        return std::isfinite(*real);
    }
    if (const auto* date = value.date()) {
        return std::isfinite(date->sinceReferenceDate);
    }
    if (const auto* array = value.array()) {
        if (nesting >= bundles::maximumPropertyListNesting) {
            return false;
        }
        for (const auto& item : *array) {
            if (!storable(item, nesting + 1)) {
                return false;
            }
        }
    }
    if (const auto* dictionary = value.dictionary()) {
        if (nesting >= bundles::maximumPropertyListNesting) {
            return false;
        }
        for (const auto& [key, item] : *dictionary) {
            if (!text::isValidUTF8(key) || !storable(item, nesting + 1)) {
                return false;
            }
        }
    }
    return true;
}

// Example: true gives {"boolean":true} and an array holding 1 gives {"array":[{"integer":1}]};
// data is written as Base64 text and a date as its seconds since the reference date.
Json tagged(const Value& value) {
    Json content;
    if (const auto* flag = value.boolean()) {
        content = *flag;
    } else if (const auto* integer = value.integer()) {
        content = *integer;
    } else if (const auto* real = value.real()) {
        content = *real;
    } else if (const auto* text = value.text()) {
        content = *text;
    } else if (const auto* data = value.data()) {
        content = base64::encode(*data);
    } else if (const auto* date = value.date()) {
        content = date->sinceReferenceDate;
    } else if (const auto* array = value.array()) {
        content = Json::array();
        for (const auto& item : *array) {
            content.push_back(tagged(item));
        }
    } else if (const auto* dictionary = value.dictionary()) {
        content = Json::object();
        for (const auto& [key, item] : *dictionary) {
            content[key] = tagged(item);
        }
    }
    return Json::object({{typeName(value), std::move(content)}});
}

std::optional<Value> untagged(const Json& node, std::size_t nesting);

std::optional<Value> content(std::string_view type, const Json& content, std::size_t nesting) {
    if (type == "boolean" && content.is_boolean()) {
        return Value(content.get<bool>());
    }
    // An unsigned number above the int64 maximum, such as 9223372036854775808, is refused rather
    // than wrapped.
    if (type == "integer" && content.is_number_integer()) {
        if (content.is_number_unsigned() &&
            content.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return Value(content.get<std::int64_t>());
    }
    // Any JSON number is taken as real, so {"real":1} decodes to 1.0.
    if (type == "real" && content.is_number() && std::isfinite(content.get<double>())) {
        return Value(content.get<double>());
    }
    if (type == "text" && content.is_string()) {
        return Value(content.get<std::string>());
    }
    if (type == "data" && content.is_string()) {
        auto bytes = base64::decode(content.get_ref<const std::string&>());
        return bytes ? std::optional(Value(std::move(*bytes))) : std::nullopt;
    }
    if (type == "date" && content.is_number() && std::isfinite(content.get<double>())) {
        return Value(bundles::Date{content.get<double>()});
    }
    // Checked after the scalars, as in storable(): a scalar at the deepest level still decodes,
    // but a container there does not.
    if (nesting >= bundles::maximumPropertyListNesting) {
        return std::nullopt;
    }
    if (type == "array" && content.is_array()) {
        Array items;
        items.reserve(content.size());
        for (const auto& node : content) {
            auto item = untagged(node, nesting + 1);
            if (!item) {
                return std::nullopt;
            }
            items.push_back(std::move(*item));
        }
        return Value(std::move(items));
    }
    if (type == "dictionary" && content.is_object()) {
        Dictionary entries;
        for (const auto& [key, node] : content.items()) {
            auto item = untagged(node, nesting + 1);
            if (!item) {
                return std::nullopt;
            }
            entries.insert_or_assign(key, std::move(*item));
        }
        return Value(std::move(entries));
    }
    return std::nullopt;
}

std::optional<Value> untagged(const Json& node, std::size_t nesting) {
    // Anything but an object with exactly one member, the type name, is refused.
    if (!node.is_object() || node.size() != 1) {
        return std::nullopt;
    }
    const auto member = node.begin();
    return content(member.key(), member.value(), nesting);
}

} // namespace

bool storable(const Value& value) {
    return storable(value, 0);
}

const char* typeName(const Value& value) {
    static constexpr const char* names[] = {"boolean", "integer", "real",  "text",
                                            "data",    "date",    "array", "dictionary"};
    // Only the count is checked; the names must also follow the order of the alternatives of
    // Value::Storage, since index() picks them.
    static_assert(std::size(names) == std::variant_size_v<Value::Storage>);
    return names[value.value().index()];
}

std::optional<std::string> encodeContainer(const Value& value) {
    if ((!value.array() && !value.dictionary()) || !storable(value)) {
        return std::nullopt;
    }
    // Example: a dictionary mapping a to 1 is written as {"a":{"integer":1}}, with the outer tag
    // dropped. Exceptions from dumping give no text.
    try {
        // The type is stored beside the text, so the text holds the container's contents.
        return tagged(value).begin().value().dump();
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Value> decodeContainer(std::string_view typeName, std::string_view json) {
    if (typeName != "array" && typeName != "dictionary") {
        return std::nullopt;
    }
    // Parsing without exceptions marks bad JSON as discarded instead of throwing.
    const auto document = Json::parse(json, nullptr, false);
    if (document.is_discarded()) {
        return std::nullopt;
    }
    try {
        // Decodes from nesting 0, as decodeValue does, with the container's type taken from the
        // caller.
        return content(typeName, document, 0);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> encodeValue(const Value& value) {
    if (!storable(value)) {
        return std::nullopt;
    }
    try {
        return tagged(value).dump();
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Value> decodeValue(std::string_view json) {
    // The same parse as decodeContainer; any failure below it also gives no value.
    const auto document = Json::parse(json, nullptr, false);
    if (document.is_discarded()) {
        return std::nullopt;
    }
    try {
        auto value = untagged(document, 0);
        // Keys of the decoded dictionaries, and texts, must be UTF-8 as every stored text is.
        return value && storable(*value) ? value : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace halvern::defaults::coding
