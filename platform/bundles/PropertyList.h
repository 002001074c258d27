#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

// Property-list values: what an Info.plist holds, and what the defaults store.
namespace halvern::bundles {

class PropertyList;

using Data = std::vector<std::uint8_t>;
using Array = std::vector<PropertyList>;

// A point in time as property lists keep it: seconds since 2001-01-01 00:00:00 UTC.
struct Date {
    double sinceReferenceDate = 0;

    friend bool operator==(const Date&, const Date&) = default;
};

// Text keys to values, with typed look-ups that answer absent for a missing key and for a value
// of another type ("values of another type are ignored").
class Dictionary : public std::map<std::string, PropertyList, std::less<>> {
public:
    using map::map;

    const PropertyList* object(std::string_view key) const;
    const std::string* text(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    // An integer or a real, as a real.
    std::optional<double> number(std::string_view key) const;
    const Data* data(std::string_view key) const;
    const Array* array(std::string_view key) const;
    const Dictionary* dictionary(std::string_view key) const;
};

// One value: Boolean, integer, real, text (UTF-8), data, date, array or dictionary.
class PropertyList {
public:
    using Storage = std::variant<bool, std::int64_t, double, std::string, Data, Date, Array, Dictionary>;

    PropertyList(bool value) : storage(value) {}
    template <typename Integer>
    requires(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>) PropertyList(Integer value)
        : storage(static_cast<std::int64_t>(value)) {}
    PropertyList(double value) : storage(value) {}
    PropertyList(std::string value) : storage(std::move(value)) {}
    PropertyList(std::string_view value) : storage(std::string(value)) {}
    PropertyList(const char* value) : storage(std::string(value)) {}
    PropertyList(Data value) : storage(std::move(value)) {}
    PropertyList(Date value) : storage(value) {}
    PropertyList(Array value) : storage(std::move(value)) {}
    PropertyList(Dictionary value) : storage(std::move(value)) {}

    // The value as one type, or null when it holds another.
    const bool* boolean() const { return std::get_if<bool>(&storage); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&storage); }
    const double* real() const { return std::get_if<double>(&storage); }
    const std::string* text() const { return std::get_if<std::string>(&storage); }
    const Data* data() const { return std::get_if<Data>(&storage); }
    const Date* date() const { return std::get_if<Date>(&storage); }
    const Array* array() const { return std::get_if<Array>(&storage); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&storage); }
    // An integer or a real, as a real.
    std::optional<double> number() const;

    const Storage& value() const { return storage; }

    friend bool operator==(const PropertyList& a, const PropertyList& b) { return a.storage == b.storage; }

private:
    Storage storage;
};

// Property lists come from other programs, so reading is bounded: at most this many bytes, at
// most this many containers nested, and (binary lists may share objects) at most this many
// values once shared objects are counted at every use.
inline constexpr std::size_t maximumPropertyListBytes = 4 * 1024 * 1024;
inline constexpr std::size_t maximumPropertyListNesting = 256;
inline constexpr std::size_t maximumPropertyListValues = 512 * 1024;

// Parses an XML or binary property list. Absent when the bytes are not one, exceed a bound, or
// hold a text that is not UTF-8 or a keyed-archive identifier.
std::optional<PropertyList> parsePropertyList(std::span<const std::uint8_t> bytes);

// Reads and parses a property-list file (a regular file, symbolic links followed). Absent when
// it cannot be read, is larger than maximumPropertyListBytes, or does not parse.
std::optional<PropertyList> readPropertyList(const std::filesystem::path& file);

} // namespace halvern::bundles
