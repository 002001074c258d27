#pragma once

#include "foundation/Hashing.h"
#include "foundation/Text.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

// Equality and hashing of value records.
//
// A record lists its fields in declaration order and declares its equality through them:
//     auto fields() const { return std::tie(first, second, ...); }
//     friend bool operator==(const Self& a, const Self& b) { return sameFields(a, b); }
// and so gets ==, != and std::hash that compare and hash exactly those fields, in that order:
// texts by canonical equivalence, numbers as numbers, an absent optional equal only to an
// absent one (hashed with a presence mark before the value), an enumeration by its text.
namespace halvern {

template <typename R>
concept Record = requires(const R& record) { record.fields(); };

// An enumeration with text values takes part through toText(E) found by argument lookup.
template <typename E>
concept TextEnumeration = std::is_enum_v<E> && requires(E value) { toText(value); };

inline bool sameValue(const std::string& a, const std::string& b) { return text::canonicallyEqual(a, b); }

inline bool sameValue(double a, double b) { return a == b; }

template <typename T>
bool sameValue(const T& a, const T& b) {
    return a == b;
}

template <typename T>
bool sameValue(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    return !a.has_value() || sameValue(*a, *b);
}

template <typename T>
bool sameValue(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!sameValue(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

template <typename... A, typename... B>
bool sameFields(const std::tuple<A...>& a, const std::tuple<B...>& b) {
    return std::apply(
        [&](const auto&... left) {
            return std::apply([&](const auto&... right) { return (sameValue(left, right) && ...); }, b);
        },
        a);
}

template <Record R>
bool sameFields(const R& a, const R& b) {
    return sameFields(a.fields(), b.fields());
}

// ---- hashing ----

inline void hashValue(Hasher& hasher, const std::string& value) { hasher.combine(text::canonicalHash(value)); }

inline void hashValue(Hasher& hasher, bool value) { hasher.combine(value ? 1 : 0); }

inline void hashValue(Hasher& hasher, double value) {
    // 0.0 and -0.0 are equal, so they hash alike.
    const double normalized = value == 0.0 ? 0.0 : value;
    std::uint64_t bits;
    static_assert(sizeof bits == sizeof normalized);
    std::memcpy(&bits, &normalized, sizeof bits);
    hasher.combine(bits);
}

template <typename T>
    requires std::is_integral_v<T>
void hashValue(Hasher& hasher, T value) {
    hasher.combine(static_cast<std::uint64_t>(value));
}

template <TextEnumeration E>
void hashValue(Hasher& hasher, E value) {
    hasher.combine(text::canonicalHash(toText(value)));
}

template <Record R>
void hashValue(Hasher& hasher, const R& record);

template <typename T>
void hashValue(Hasher& hasher, const std::optional<T>& value) {
    hasher.combine(value.has_value() ? 1 : 0);
    if (value) {
        hashValue(hasher, *value);
    }
}

template <typename T>
void hashValue(Hasher& hasher, const std::vector<T>& values) {
    hasher.combine(values.size());
    for (const auto& value : values) {
        hashValue(hasher, value);
    }
}

template <Record R>
void hashValue(Hasher& hasher, const R& record) {
    std::apply([&](const auto&... field) { (hashValue(hasher, field), ...); }, record.fields());
}

template <Record R>
std::uint64_t hashOf(const R& record) {
    Hasher hasher;
    hashValue(hasher, record);
    return hasher.finish();
}

} // namespace halvern

template <halvern::Record R>
struct std::hash<R> {
    std::size_t operator()(const R& record) const { return halvern::hashOf(record); }
};
