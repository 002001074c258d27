#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace halvern::xpc {

using Data = std::vector<std::uint8_t>;

// The kinds of value that travel over a connection, with their tag bytes on the wire.
enum class ValueKind : std::uint8_t { nil = 0, boolean = 1, real = 2, text = 3, data = 4 };

// One argument of a call or the value of a reply: nil, a Boolean, a double, UTF-8 text or bytes.
class Value {
public:
    Value() = default; // nil

    static Value boolean(bool value) { return make<1>(value); }
    static Value real(double value) { return make<2>(value); }
    static Value text(std::string value) { return make<3>(std::move(value)); }
    static Value data(Data value) { return make<4>(std::move(value)); }

    ValueKind kind() const { return static_cast<ValueKind>(storage.index()); }
    bool isNil() const { return storage.index() == 0; }

    // The content when the value is of that kind.
    std::optional<bool> asBoolean() const;
    std::optional<double> asReal() const;
    const std::string* asText() const { return std::get_if<3>(&storage); }
    const Data* asData() const { return std::get_if<4>(&storage); }

    friend bool operator==(const Value& a, const Value& b) { return a.storage == b.storage; }

private:
    template <std::size_t index, typename Content>
    static Value make(Content&& content) {
        Value value;
        value.storage.template emplace<index>(std::forward<Content>(content));
        return value;
    }

    std::variant<std::monostate, bool, double, std::string, Data> storage;
};

inline std::optional<bool> Value::asBoolean() const {
    if (const auto* value = std::get_if<1>(&storage)) {
        return *value;
    }
    return std::nullopt;
}

inline std::optional<double> Value::asReal() const {
    if (const auto* value = std::get_if<2>(&storage)) {
        return *value;
    }
    return std::nullopt;
}

} // namespace halvern::xpc
