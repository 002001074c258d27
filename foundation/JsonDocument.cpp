#include "foundation/JsonDocument.h"

namespace halvern::json {

std::optional<Value> parse(std::string_view text) {
    // The parser takes a NUL byte for the end of the text and would accept whatever follows it;
    // JSON text never holds one (a string holds it escaped).
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    Value value = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

} // namespace halvern::json
