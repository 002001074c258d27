#include "shared/records/Hostname.h"

#include "shared/foundation/Text.h"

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
    in_addr v4;
    in6_addr v6;
    return ::inet_pton(AF_INET, name.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, name.c_str(), &v6) == 1;
}

} // namespace

bool containsNonHostnameCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        return !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
    });
}

std::optional<std::string> normalizedHostname(const std::optional<std::string_view>& text) {
    if (!text) {
        return std::nullopt;
    }
    // The full Unicode mapping, so that a Kelvin sign becomes the letter k.
    std::string name = text::lowercased(*text);
    if (name.empty()) {
        return std::nullopt;
    }
    if (name.back() == '.') {
        name.pop_back();
    }
    if (name.size() > maximumNameBytes || containsNonHostnameCharacter(name) || !hasOnlyValidLabels(name) ||
        isAddressLiteral(name)) {
        return std::nullopt;
    }
    return name;
}

} // namespace halvern
