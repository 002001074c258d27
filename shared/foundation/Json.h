#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Strict JSON coding of records.
//
// Writing: members in declaration order, absent optionals left out, compact text; a time that
// is not finite cannot be written and fails the whole document.
// Reading: a missing or null optional member is absent; a missing, null or wrongly typed
// required member, a wrongly typed optional one, an integer that is not exact or not within its
// width, a number that is not finite, or an unknown enumeration text makes the whole document
// unreadable. Unknown members are ignored; of duplicate members the last one counts.
//
// A record type T takes part by specialising Coding<T> with
//     static T decode(const json::Value&);          // throws DecodingFailure
//     static void encode(json::Writer&, const T&);  // throws EncodingFailure
// The failures never leave this module's entry points, decode<T>() and encode().
namespace halvern::json {

using Value = nlohmann::json;

struct DecodingFailure {};
struct EncodingFailure {};

template <typename T>
struct Coding;

// Appends compact JSON text.
class Writer {
public:
    void beginObject() {
        separate();
        out.push_back('{');
    }
    void endObject() { out.push_back('}'); }
    void beginArray() {
        separate();
        out.push_back('[');
    }
    void endArray() { out.push_back(']'); }

    void key(std::string_view name) {
        separate();
        writeString(name);
        out.push_back(':');
    }

    void string(std::string_view value) {
        separate();
        writeString(value);
    }
    void boolean(bool value) {
        separate();
        out.append(value ? "true" : "false");
    }
    void integer(std::int64_t value);
    void unsignedInteger(std::uint64_t value);
    // Fails the document when the number is not finite.
    void number(double value);
    void null() {
        separate();
        out.append("null");
    }
    // Appends text that is already one complete JSON value.
    void raw(std::string_view json) {
        separate();
        out.append(json);
    }

    template <typename T>
    void value(const T& v) {
        Coding<T>::encode(*this, v);
    }

    template <typename T>
    void field(std::string_view name, const T& v) {
        key(name);
        value(v);
    }

    template <typename T>
    void field(std::string_view name, const std::optional<T>& v) {
        if (v) {
            field(name, *v);
        }
    }

    std::string& text() { return out; }
    std::string take() { return std::move(out); }

private:
    void separate() {
        if (!out.empty()) {
            const char last = out.back();
            if (last != '{' && last != '[' && last != ':') {
                out.push_back(',');
            }
        }
    }
    void writeString(std::string_view value);

    std::string out;
};

// Reads the members of one JSON object.
class ObjectReader {
public:
    explicit ObjectReader(const Value& value) : object(value) {
        if (!value.is_object()) {
            throw DecodingFailure{};
        }
    }

    template <typename T>
    T required(std::string_view name) const {
        const Value* member = find(name);
        if (member == nullptr || member->is_null()) {
            throw DecodingFailure{};
        }
        return Coding<T>::decode(*member);
    }

    template <typename T>
    std::optional<T> optional(std::string_view name) const {
        const Value* member = find(name);
        if (member == nullptr || member->is_null()) {
            return std::nullopt;
        }
        return Coding<T>::decode(*member);
    }

    const Value* find(std::string_view name) const {
        const auto it = object.find(name);
        return it == object.end() ? nullptr : &*it;
    }

private:
    const Value& object;
};

// Parses JSON text; nothing on malformed text. Strings must be well-formed UTF-8.
std::optional<Value> parse(std::string_view text);

template <typename T>
std::optional<T> decodeValue(const Value& value) {
    try {
        return Coding<T>::decode(value);
    } catch (const DecodingFailure&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

template <typename T>
std::optional<T> decode(std::string_view text) {
    const auto value = parse(text);
    if (!value) {
        return std::nullopt;
    }
    return decodeValue<T>(*value);
}

template <typename T>
std::optional<std::string> encode(const T& value) {
    try {
        Writer writer;
        writer.value(value);
        return writer.take();
    } catch (const EncodingFailure&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Enumerations with text values: decodes through fromText, encodes through toText.
template <typename E, std::optional<E> (*fromText)(std::string_view), std::string_view (*toText)(E)>
struct EnumerationCoding {
    static E decode(const Value& value) {
        if (!value.is_string()) {
            throw DecodingFailure{};
        }
        const auto parsed = fromText(value.get_ref<const std::string&>());
        if (!parsed) {
            throw DecodingFailure{};
        }
        return *parsed;
    }
    static void encode(Writer& writer, E value) { writer.string(toText(value)); }
};

// ---- Codings of the basic types ----

template <>
struct Coding<std::string> {
    static std::string decode(const Value& value) {
        if (!value.is_string()) {
            throw DecodingFailure{};
        }
        return value.get_ref<const std::string&>();
    }
    static void encode(Writer& writer, const std::string& value) { writer.string(value); }
};

template <>
struct Coding<bool> {
    static bool decode(const Value& value) {
        if (!value.is_boolean()) {
            throw DecodingFailure{};
        }
        return value.get<bool>();
    }
    static void encode(Writer& writer, bool value) { writer.boolean(value); }
};

// An exact integer within [minimum, maximum]: 5, 5.0 and 5e0 qualify, 5.5 and 2^63 do not.
std::int64_t exactInteger(const Value& value, std::int64_t minimum, std::int64_t maximum);

template <>
struct Coding<std::int64_t> {
    static std::int64_t decode(const Value& value) {
        return exactInteger(value, INT64_MIN, INT64_MAX);
    }
    static void encode(Writer& writer, std::int64_t value) { writer.integer(value); }
};

template <>
struct Coding<std::uint32_t> {
    static std::uint32_t decode(const Value& value) {
        return static_cast<std::uint32_t>(exactInteger(value, 0, UINT32_MAX));
    }
    static void encode(Writer& writer, std::uint32_t value) { writer.unsignedInteger(value); }
};

// Times and other floating-point numbers: any finite JSON number.
template <>
struct Coding<double> {
    static double decode(const Value& value) {
        double number;
        if (value.is_number_float()) {
            number = value.get<double>();
        } else if (value.is_number_unsigned()) {
            number = static_cast<double>(value.get<std::uint64_t>());
        } else if (value.is_number_integer()) {
            number = static_cast<double>(value.get<std::int64_t>());
        } else {
            throw DecodingFailure{};
        }
        if (!std::isfinite(number)) {
            throw DecodingFailure{};
        }
        return number;
    }
    static void encode(Writer& writer, double value) { writer.number(value); }
};

template <typename T>
struct Coding<std::vector<T>> {
    static std::vector<T> decode(const Value& value) {
        if (!value.is_array()) {
            throw DecodingFailure{};
        }
        std::vector<T> out;
        out.reserve(value.size());
        for (const auto& element : value) {
            out.push_back(Coding<T>::decode(element));
        }
        return out;
    }
    static void encode(Writer& writer, const std::vector<T>& values) {
        writer.beginArray();
        for (const auto& element : values) {
            writer.value(element);
        }
        writer.endArray();
    }
};

// A text-keyed table is a JSON object whose member names are the keys.
template <typename T, typename Compare>
struct Coding<std::map<std::string, T, Compare>> {
    using Table = std::map<std::string, T, Compare>;
    static Table decode(const Value& value) {
        if (!value.is_object()) {
            throw DecodingFailure{};
        }
        Table out;
        for (auto it = value.begin(); it != value.end(); ++it) {
            out.insert_or_assign(it.key(), Coding<T>::decode(it.value()));
        }
        return out;
    }
    static void encode(Writer& writer, const Table& table) {
        writer.beginObject();
        for (const auto& [key, element] : table) {
            writer.field(key, element);
        }
        writer.endObject();
    }
};

} // namespace halvern::json
