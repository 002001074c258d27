#pragma once

#include "foundation/JsonReader.h"
#include "foundation/Uuid.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

// Strict JSON coding of records.
//
// Writing: members in the order the record lists them, absent optionals left out, compact text; a
// time that is not finite cannot be written and fails the whole document.
// Reading: a missing or null optional member is absent; a missing, null or wrongly typed required
// member, a wrongly typed optional one, an integer that is not exact or not within its width, a
// number that is not finite, or an unknown enumeration text makes the whole document unreadable.
// Unknown members are ignored; of duplicate members the last one counts.
//
// A type T takes part by specialising Coding<T> with
//     static bool decode(json::Reader&, T& out);
//     static void encode(json::Writer&, const T&);  // throws EncodingFailure
// decode reads one value into `out` and answers whether it was a T. It consumes the whole value
// whatever its kind (unless the text is malformed, which breaks the reader), so that a wrongly
// typed member can be replaced by a later one of the same name; on success every part of `out` is
// set, so that storage can be reused from one value to the next.
// A record lists its members once, as a table of fields (see RecordCoding below).
// The failures never leave this module's entry points, decode<T>() and encode().
namespace halvern::json {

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

// Consumes a value that is not of the kind a coding expects: never a T.
inline bool refuse(Reader& reader) {
    reader.skipValue();
    return false;
}

// Decodes one whole text into `out`, reusing its storage; false when the text is not one T.
template <typename T>
bool decodeInto(std::string_view text, T& out) {
    try {
        Reader reader(text);
        return Coding<T>::decode(reader, out) && reader.finish();
    } catch (const DecodingFailure&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

template <typename T>
std::optional<T> decode(std::string_view text) {
    std::optional<T> value(std::in_place);
    if (!decodeInto(text, *value)) {
        return std::nullopt;
    }
    return value;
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

// ---- Records: one table of fields serves both directions ----
//
//     template <>
//     struct Coding<Point> : RecordCoding<Point> {
//         static constexpr auto fields = json::fields(required("x", &Point::x),
//                                                     optional("label", &Point::label));
//     };
//
// Members are written in the order of the table. A field may name the coding of its value
// (optional<Base64Coding>(...)) where the member's type alone does not say how it is written.

namespace record {

// What the last member of a field's name held.
enum class Presence : std::uint8_t { missing, null, present, invalid };

template <typename C, typename M>
Presence readPresent(Reader& reader, M& value) {
    return C::decode(reader, value) ? Presence::present : Presence::invalid;
}

template <typename T, typename M, typename C>
struct Required {
    std::string_view name;
    M T::*member;

    Presence read(Reader& reader, T& out) const { return readPresent<C>(reader, out.*member); }
    bool settle(T&, Presence presence) const { return presence == Presence::present; }
    void write(Writer& writer, const T& value) const {
        writer.key(name);
        C::encode(writer, value.*member);
    }
};

template <typename T, typename M, typename C>
struct Optional {
    std::string_view name;
    std::optional<M> T::*member;

    Presence read(Reader& reader, T& out) const {
        auto& value = out.*member;
        if (!value) {
            value.emplace();
        }
        return readPresent<C>(reader, *value);
    }
    bool settle(T& out, Presence presence) const {
        if (presence != Presence::present) {
            (out.*member).reset();
        }
        return presence != Presence::invalid;
    }
    void write(Writer& writer, const T& value) const {
        if (const auto& present = value.*member) {
            writer.key(name);
            C::encode(writer, *present);
        }
    }
};

// The fallback of a defaulted field that is the empty value of its type.
struct Empty {};

// Absent or null reads as the fallback; always written.
template <typename T, typename M, typename C, typename D>
struct Defaulted {
    std::string_view name;
    M T::*member;
    D fallback;

    Presence read(Reader& reader, T& out) const { return readPresent<C>(reader, out.*member); }
    bool settle(T& out, Presence presence) const {
        if (presence == Presence::missing || presence == Presence::null) {
            if constexpr (std::is_same_v<D, Empty>) {
                out.*member = M{};
            } else {
                out.*member = fallback;
            }
        }
        return presence != Presence::invalid;
    }
    void write(Writer& writer, const T& value) const {
        writer.key(name);
        C::encode(writer, value.*member);
    }
};

template <typename C, typename M>
using CodingOr = std::conditional_t<std::is_void_v<C>, Coding<M>, C>;

template <typename T, typename Field>
void readMember(Reader& reader, T& out, const Field& field, Presence& presence) {
    if (reader.peek() == Reader::Kind::null) {
        reader.readNull();
        presence = Presence::null;
    } else {
        presence = field.read(reader, out);
    }
}

// Byte-wise equality of two short texts, without a call.
inline bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && sameBytes(a.data(), b.data(), a.size());
}

template <typename T, typename... Fields>
bool decode(Reader& reader, T& out, const std::tuple<Fields...>& fields) {
    constexpr std::size_t count = sizeof...(Fields);
    if (reader.peek() != Reader::Kind::object) {
        return refuse(reader);
    }
    reader.beginObject();
    const auto names = std::apply([](const auto&... field) { return std::array{field.name...}; }, fields);
    std::array<Presence, count> presence{};
    // Members mostly come in the order of the table, as they are written: the field after the
    // last one found is tried first.
    std::size_t next = 0;
    bool first = true;
    std::string_view key;
    while (reader.nextMember(first, key, names[next])) {
        std::size_t found = count;
        if (key.data() == names[next].data()) {
            found = next;
        } else {
            for (std::size_t tried = 0, i = next; tried < count; ++tried, i = i + 1 == count ? 0 : i + 1) {
                if (sameName(names[i], key)) {
                    found = i;
                    break;
                }
            }
        }
        if (found == count) {
            reader.skipValue();
            continue;
        }
        next = found + 1 == count ? 0 : found + 1;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)((found == I && (readMember(reader, out, std::get<I>(fields), presence[I]), true)) || ...);
        }
        (std::index_sequence_for<Fields...>{});
    }
    if (!reader.ok()) {
        return false;
    }
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        // Every field settles, so that absent optionals are reset also after a failure.
        return (static_cast<int>(std::get<I>(fields).settle(out, presence[I])) & ...) != 0;
    }
    (std::index_sequence_for<Fields...>{});
}

template <typename T, typename... Fields>
void encode(Writer& writer, const T& value, const std::tuple<Fields...>& fields) {
    writer.beginObject();
    std::apply([&](const auto&... field) { (field.write(writer, value), ...); }, fields);
    writer.endObject();
}

} // namespace record

// A member that must be present and not null.
template <typename C = void, typename T, typename M>
constexpr auto required(std::string_view name, M T::*member) {
    return record::Required<T, M, record::CodingOr<C, M>>{name, member};
}

// A member that may be missing or null; written only when present.
template <typename C = void, typename T, typename M>
constexpr auto optional(std::string_view name, std::optional<M> T::*member) {
    return record::Optional<T, M, record::CodingOr<C, M>>{name, member};
}

// A member that reads as `fallback` when missing or null; always written.
template <typename C = void, typename T, typename M, typename D>
constexpr auto withDefault(std::string_view name, M T::*member, D fallback) {
    return record::Defaulted<T, M, record::CodingOr<C, M>, D>{name, member, fallback};
}

// The same with the empty value of the member's type as the fallback.
template <typename C = void, typename T, typename M>
constexpr auto withDefault(std::string_view name, M T::*member) {
    return record::Defaulted<T, M, record::CodingOr<C, M>, record::Empty>{name, member, {}};
}

template <typename... Fields>
constexpr auto fields(Fields... list) {
    return std::tuple<Fields...>{list...};
}

// The coding of a record whose Coding<T> lists its `fields`.
template <typename T>
struct RecordCoding {
    static bool decode(Reader& reader, T& out) { return record::decode(reader, out, Coding<T>::fields); }
    static void encode(Writer& writer, const T& value) { record::encode(writer, value, Coding<T>::fields); }
};

// Enumerations with text values: decodes through fromText, encodes through toText.
template <typename E, std::optional<E> (*fromText)(std::string_view), std::string_view (*toText)(E)>
struct EnumerationCoding {
    static bool decode(Reader& reader, E& out) {
        if (reader.peek() != Reader::Kind::string) {
            return refuse(reader);
        }
        std::string text;
        if (!reader.readString(text)) {
            return false;
        }
        const auto parsed = fromText(text);
        if (!parsed) {
            return false;
        }
        out = *parsed;
        return true;
    }
    static void encode(Writer& writer, E value) { writer.string(toText(value)); }
};

// ---- Codings of the basic types ----

template <>
struct Coding<std::string> {
    static bool decode(Reader& reader, std::string& out) {
        return reader.peek() == Reader::Kind::string ? reader.readString(out) : refuse(reader);
    }
    static void encode(Writer& writer, const std::string& value) { writer.string(value); }
};

template <>
struct Coding<bool> {
    static bool decode(Reader& reader, bool& out) {
        return reader.peek() == Reader::Kind::boolean ? reader.readBoolean(out) : refuse(reader);
    }
    static void encode(Writer& writer, bool value) { writer.boolean(value); }
};

// An exact integer within [minimum, maximum]: 5, 5.0 and 5e0 qualify, 5.5 and 2^63 do not.
template <std::int64_t minimum, std::int64_t maximum>
bool decodeExactInteger(Reader& reader, std::int64_t& out) {
    if (reader.peek() != Reader::Kind::number) {
        return refuse(reader);
    }
    Number number;
    if (!reader.readNumber(number)) {
        return false;
    }
    const auto exact = number.exactInteger(minimum, maximum);
    if (!exact) {
        return false;
    }
    out = *exact;
    return true;
}

template <typename I>
struct IntegerCoding {
    static bool decode(Reader& reader, I& out) {
        std::int64_t value = 0;
        if (!decodeExactInteger<static_cast<std::int64_t>(std::numeric_limits<I>::min()),
                                static_cast<std::int64_t>(std::numeric_limits<I>::max())>(reader, value)) {
            return false;
        }
        out = static_cast<I>(value);
        return true;
    }
    static void encode(Writer& writer, I value) {
        if constexpr (std::is_signed_v<I>) {
            writer.integer(value);
        } else {
            writer.unsignedInteger(value);
        }
    }
};

template <>
struct Coding<std::int64_t> : IntegerCoding<std::int64_t> {};
template <>
struct Coding<std::uint32_t> : IntegerCoding<std::uint32_t> {};
template <>
struct Coding<std::uint16_t> : IntegerCoding<std::uint16_t> {};

// Times and other floating-point numbers: any finite JSON number (the reader refuses the others).
template <>
struct Coding<double> {
    static bool decode(Reader& reader, double& out) {
        if (reader.peek() != Reader::Kind::number) {
            return refuse(reader);
        }
        Number number;
        if (!reader.readNumber(number)) {
            return false;
        }
        out = number.asDouble();
        return true;
    }
    static void encode(Writer& writer, double value) { writer.number(value); }
};

template <typename T>
struct Coding<std::vector<T>> {
    static bool decode(Reader& reader, std::vector<T>& out) {
        if (reader.peek() != Reader::Kind::array) {
            return refuse(reader);
        }
        reader.beginArray();
        std::size_t count = 0;
        bool valid = true;
        bool first = true;
        while (reader.nextElement(first)) {
            if (!valid) {
                reader.skipValue();
                continue;
            }
            if (count == out.size()) {
                out.emplace_back();
            }
            valid = Coding<T>::decode(reader, out[count++]);
        }
        out.resize(count);
        return valid && reader.ok();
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
    static bool decode(Reader& reader, Table& out) {
        if (reader.peek() != Reader::Kind::object) {
            return refuse(reader);
        }
        reader.beginObject();
        out.clear();
        // Keys whose last member did not decode; a later member of the same key may mend one.
        std::set<std::string, Compare> invalid;
        bool first = true;
        std::string_view key;
        while (reader.nextMember(first, key)) {
            // The key's text may be overwritten while the value is read.
            std::string name(key);
            T value{};
            if (Coding<T>::decode(reader, value)) {
                invalid.erase(name);
                out.insert_or_assign(std::move(name), std::move(value));
            } else {
                out.erase(name);
                invalid.insert(std::move(name));
            }
        }
        return reader.ok() && invalid.empty();
    }
    static void encode(Writer& writer, const Table& table) {
        writer.beginObject();
        for (const auto& [key, element] : table) {
            writer.field(key, element);
        }
        writer.endObject();
    }
};

// A UUID as its standard text, either letter case; written in upper case.
template <>
struct Coding<Uuid> {
    static bool decode(Reader& reader, Uuid& out);
    static void encode(Writer& writer, const Uuid& uuid) { writer.string(uuid.text()); }
};

// Byte strings as standard Base64 text.
struct Base64Coding {
    static bool decode(Reader& reader, std::vector<std::uint8_t>& out);
    static void encode(Writer& writer, const std::vector<std::uint8_t>& bytes);
};

// ---- Documents read member by member ----

// The members of one JSON object, for documents whose members are checked together rather than
// listed as a record's fields: each member is decoded by its coding when it is asked for. Holds
// views of the text it was read from. Failures throw DecodingFailure, which decode() turns into
// nothing.
class ObjectReader {
public:
    ObjectReader() = default;
    // Reads the next value of `reader`, which must be an object.
    explicit ObjectReader(Reader& reader);
    explicit ObjectReader(std::string_view text);

    template <typename T>
    T required(std::string_view name) const {
        const auto text = find(name);
        if (!text || isNull(*text)) {
            throw DecodingFailure{};
        }
        return member<T>(*text);
    }

    template <typename T>
    std::optional<T> optional(std::string_view name) const {
        const auto text = find(name);
        if (!text || isNull(*text)) {
            return std::nullopt;
        }
        return member<T>(*text);
    }

    // The text of the last member of that name, null included; nothing when there is none.
    std::optional<std::string_view> find(std::string_view name) const;

    bool read(Reader& reader);

private:
    static bool isNull(std::string_view text) { return text == "null"; }

    template <typename T>
    static T member(std::string_view text) {
        Reader reader(text);
        T value{};
        if (!Coding<T>::decode(reader, value)) {
            throw DecodingFailure{};
        }
        return value;
    }

    std::vector<std::pair<std::string, std::string_view>> members;
};

template <>
struct Coding<ObjectReader> {
    static bool decode(Reader& reader, ObjectReader& out) { return out.read(reader); }
};

// Decodes an object through `build`, which makes a T of its members or throws DecodingFailure.
template <typename T, typename Build>
bool decodeMembers(Reader& reader, T& out, Build&& build) {
    ObjectReader members;
    if (!members.read(reader)) {
        return false;
    }
    try {
        out = build(std::as_const(members));
        return true;
    } catch (const DecodingFailure&) {
        return false;
    }
}

} // namespace halvern::json
