/*
 * Checks hostname normalization and the per-byte character test. normalizedHostname lower-cases
 * and drops one trailing dot. It rejects absent or empty input, empty labels, labels over 63
 * bytes, names over 253, four-part numeric names, IPv6 forms, ports, underscores, spaces, NUL
 * bytes and other bytes it cannot map. Each accepted result must normalize to itself.
 */
#include "shared/records/Hostname.h"

#include <gtest/gtest.h>

namespace halvern {
namespace {

std::string label(std::size_t length, char letter = 'a') {
    return std::string(length, letter);
}

TEST(NormalizedHostname, Table) {
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes
    const std::string name253 =
        label(63) + "." + label(63, 'b') + "." + label(63, 'c') + "." + label(61, 'd');
    const std::string name254 =
        label(63) + "." + label(63, 'b') + "." + label(63, 'c') + "." + label(62, 'd');
    struct Case {
        std::optional<std::string> input;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"Example.COM.", "example.com"},
        {"Example.COM..", std::nullopt},
        {"example.com", "example.com"},
        {".example.com", std::nullopt},
        {"example..com", std::nullopt},
        {"localhost", "localhost"},
        {"123", "123"},
        {"-edge-.example", "-edge-.example"},
        {label(63) + ".com", label(63) + ".com"},
        {label(64) + ".com", std::nullopt},
        {name253, name253},
        {name253 + ".", name253},
        {name254, std::nullopt},
        {"192.168.0.1", std::nullopt},
        {"0.0.0.0", std::nullopt},
        {"255.255.255.255.", std::nullopt},
        {"1.2.3", "1.2.3"},
        {"1.2.3.256", "1.2.3.256"},
        {"1.2.3.4.5", "1.2.3.4.5"},
        {"::1", std::nullopt},
        {"fe80::1", std::nullopt},
        {"[::1]", std::nullopt},
        {"XN--BCHER-KVA.example", "xn--bcher-kva.example"},
        {"b\xC3\xBC"
         "cher.example",
         std::nullopt},
        {"B\xC3\x9C"
         "CHER.example",
         std::nullopt},
        {"my_host.example", std::nullopt},
        {"example.com_", std::nullopt},
        {"exa mple.com", std::nullopt},
        {"example.com:443", std::nullopt},
        {"\xE2\x84\xAA"
         "elvin.example",
         "kelvin.example"}, // KELVIN SIGN lower-cases to k
        {"\xFF"
         ".example",
         std::nullopt},
        {std::string("a\0b.example", 11), std::nullopt},
    };
    for (const auto& c : cases) {
        // Turns the owned string into a view and keeps absence as absence, so both kinds of input
        // reach the function.
        const auto input = c.input ? std::optional<std::string_view>(*c.input) : std::nullopt;
        EXPECT_EQ(normalizedHostname(input), c.expected) << (c.input ? *c.input : "(absent)");
        if (c.expected) {
            // The normal form is a fixed point.
            EXPECT_EQ(normalizedHostname(*c.expected), c.expected);
        }
    }
}

TEST(ContainsNonHostnameCharacter, LooksAtEveryByte) {
    EXPECT_FALSE(containsNonHostnameCharacter(""));
    // Only lower-case letters, digits, hyphens and dots pass, and an empty string has nothing to
    // fail on.
    EXPECT_FALSE(containsNonHostnameCharacter("abc-xyz.0189"));
    for (const char* bad : {"A", "_", " ", ":", "/", "\xC3\xA9", "a\tb"}) {
        EXPECT_TRUE(containsNonHostnameCharacter(bad)) << bad;
    }
    // The view's length includes the NUL byte, so the check must look past it rather than stop at
    // a terminator.
    EXPECT_TRUE(containsNonHostnameCharacter(std::string_view("a\0", 2)));
}

} // namespace
} // namespace halvern
