#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

// JSON documents of no fixed shape, for the few places that keep or edit one as it stands (a
// configuration's vendor part, tests that alter a written record). Records decode through Json.h.
namespace halvern::json {

using Value = nlohmann::json;

// Parses JSON text; nothing on malformed text. Strings must be well-formed UTF-8.
std::optional<Value> parse(std::string_view text);

} // namespace halvern::json
