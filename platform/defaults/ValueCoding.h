#pragma once

#include "platform/defaults/Defaults.h"

#include <optional>
#include <string>
#include <string_view>

// How the defaults database keeps a value: a type name, and the value itself as an SQLite value
// of the matching kind; the contents of arrays and dictionaries as JSON text in which every value
// carries its type, so that they read back exactly as they were written. An array:
//     [{"text":"a"},{"integer":5},{"dictionary":{"k":{"boolean":true}}}]
// Internal to the defaults.
namespace halvern::defaults::coding {

// Whether a value can be stored: UTF-8 texts and keys, finite reals, and no deeper nesting than
// a property list may have.
bool storable(const Value& value);

// The type name a value is stored under: "boolean", "integer", "real", "text", "data", "date",
// "array" or "dictionary".
const char* typeName(const Value& value);

// The JSON text of an array's or dictionary's contents; absent when the value is not storable.
std::optional<std::string> encodeContainer(const Value& value);
// Absent when the text is not the JSON of the contents of that type ("array" or "dictionary").
std::optional<Value> decodeContainer(std::string_view typeName, std::string_view json);

// A whole value as JSON that carries its type, as the contents of containers are kept ({"integer":5}); how a
// value travels to the group-suite service. Absent when the value is not storable.
std::optional<std::string> encodeValue(const Value& value);
// Absent when the bytes are not such JSON of a storable value.
std::optional<Value> decodeValue(std::string_view json);

} // namespace halvern::defaults::coding
