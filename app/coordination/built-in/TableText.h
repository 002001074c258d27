/*
 * Turns text cells of the generated tables into values, reading "-" as nullopt, an empty string or
 * an empty list.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reading the cells of the generated tables: "-" stands for none, lists are comma-separated.
namespace halvern::builtin {

inline constexpr std::string_view noneCell = "-";

inline std::optional<std::string> optionalCell(std::string_view cell) {
    return cell == noneCell ? std::nullopt : std::optional<std::string>(cell);
}

inline std::string textCell(std::string_view cell) {
    return cell == noneCell ? std::string() : std::string(cell);
}

// Returns views into cell: "a,b" gives two items, "a," ends with an empty one, and "" gives one
// empty item.
inline std::vector<std::string_view> listCell(std::string_view cell) {
    std::vector<std::string_view> items;
    if (cell == noneCell) {
        return items;
    }
    while (true) {
        const auto comma = cell.find(',');
        items.push_back(cell.substr(0, comma));
        if (comma == std::string_view::npos) {
            return items;
        }
        cell.remove_prefix(comma + 1);
    }
}

} // namespace halvern::builtin
