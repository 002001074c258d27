/*
 * Parses an Info.plist through the shared property-list reader and keeps the root dictionary's
 * entry count and its text-valued entries. Entries of every other type are counted but dropped.
 */
#include "platform/codesign/InfoDictionary.h"

#include "platform/bundles/PropertyList.h"

namespace halvern::codesign {

std::optional<std::string> InfoDictionary::text(std::string_view key) const {
    const auto found = texts.find(key);
    if (found == texts.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<InfoDictionary> InfoDictionary::read(std::span<const std::uint8_t> bytes) {
    // Empty input, and input over 1 MiB, is rejected before any parsing.
    if (bytes.empty() || bytes.size() > maximumLength) {
        return std::nullopt;
    }
    // The property-list reader bounds size, nesting and expansion before the parser sees the bytes.
    const auto list = bundles::parsePropertyList(bytes);
    const auto* root = list ? list->dictionary() : nullptr;
    if (root == nullptr) {
        return std::nullopt;
    }
    InfoDictionary dictionary;
    // count includes entries of every type, so it can exceed texts.size().
    dictionary.count = root->size();
    for (const auto& [key, value] : *root) {
        if (const auto* text = value.text()) {
            // emplace never overwrites a key already stored.
            dictionary.texts.emplace(key, *text);
        }
    }
    return dictionary;
}

} // namespace halvern::codesign
