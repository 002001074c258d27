/*
 * Checks that record equality and std::hash agree: canonically equivalent names and 0.0 against
 * -0.0 compare and hash alike, an absent optional differs from a present zero, and the enumeration
 * takes part through its toText.
 */
#include "foundation/Record.h"

#include <gtest/gtest.h>

#include <string_view>
#include <unordered_set>

namespace halvern {
namespace {

enum class Colour { red, blue };
std::string_view toText(Colour colour) { return colour == Colour::red ? "red" : "blue"; }

struct Item {
    std::string name;
    std::optional<std::uint32_t> generation;
    Colour colour = Colour::red;
    double time = 0;
    auto fields() const { return std::tie(name, generation, colour, time); }
    friend bool operator==(const Item& a, const Item& b) { return sameFields(a, b); }
};

TEST(Record, EqualityIsFieldByFieldWithCanonicalTextAndAbsentOptionals) {
    const Item composed{"caf\xC3\xA9", 1, Colour::red, 0.0};
    const Item decomposed{"cafe\xCC\x81", 1, Colour::red, -0.0};
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(std::hash<Item>{}(composed), std::hash<Item>{}(decomposed));

    Item absent = composed;
    absent.generation.reset();
    Item zero = composed;
    zero.generation = 0;
    EXPECT_NE(absent, zero);
    // The presence mark hashed before the value keeps absent and 0 apart.
    EXPECT_NE(std::hash<Item>{}(absent), std::hash<Item>{}(zero));

    Item blue = composed;
    blue.colour = Colour::blue;
    EXPECT_NE(composed, blue);

    // composed and decomposed share one entry, leaving three.
    std::unordered_set<Item> set{composed, decomposed, absent, zero};
    EXPECT_EQ(set.size(), 3u);
}

} // namespace
} // namespace halvern
