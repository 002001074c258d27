#include "shared/records/Hostname.h"

#include "foundation/Text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>

namespace halvern {
namespace {

constexpr std::size_t maximumNameBytes = 253;
constexpr std::size_t maximumLabelBytes = 63;

bool hasOnlyValidLabels(std::string_view name) {
    std::size_t start = 0;
    while (true) {
        const auto dot = name.find('.', start);
        const auto length = (dot == std::string_view::npos ? name.size() : dot) - start;
        if (length == 0 || length > maximumLabelBytes) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

bool isAddressLiteral(const std::string& name) {
    // Only digits and dots can spell an IPv4 address; an IPv6 one needs a colon, which no host
    // name holds. Most names are neither, and are settled without a conversion.
    const bool maybeIPv4 =
        std::all_of(name.begin(), name.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
    const bool maybeIPv6 = name.find(':') != std::string::npos;
    in_addr v4;
    in6_addr v6;
    return (maybeIPv4 && ::inet_pton(AF_INET, name.c_str(), &v4) == 1) ||
           (maybeIPv6 && ::inet_pton(AF_INET6, name.c_str(), &v6) == 1);
}

} // namespace

bool containsNonHostnameCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        return !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
    });
}

std::optional<std::string> normalizedHostname(const std::optional<std::string_view>& text) {
    std::string name;
    if (!text || !normalizeHostname(*text, name)) {
        return std::nullopt;
    }
    return name;
}

bool normalizeHostname(std::string_view text, std::string& name) {
    // The full Unicode mapping, so that a Kelvin sign becomes the letter k.
    if (text::isASCII(text)) {
        name.assign(text);
        for (auto& c : name) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
    } else {
        name = text::lowercased(text);
    }
    if (name.empty()) {
        return false;
    }
    if (name.back() == '.') {
        name.pop_back();
    }
    return name.size() <= maximumNameBytes && !containsNonHostnameCharacter(name) &&
           hasOnlyValidLabels(name) && !isAddressLiteral(name);
}

} // namespace halvern
