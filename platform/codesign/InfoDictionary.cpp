#include "platform/codesign/InfoDictionary.h"

#include <cstdlib>
#include <limits>
#include <memory>
#include <plist/plist.h>

namespace halvern::codesign {
namespace {

struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

} // namespace

std::optional<std::string> InfoDictionary::text(std::string_view key) const {
    const auto found = texts.find(key);
    if (found == texts.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<InfoDictionary> InfoDictionary::read(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    plist_t parsed = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()),
                      &parsed);
    const std::unique_ptr<void, PlistDeleter> root(parsed);
    if (!parsed || plist_get_node_type(parsed) != PLIST_DICT) {
        return std::nullopt;
    }
    InfoDictionary dictionary;
    dictionary.count = plist_dict_get_size(parsed);
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(parsed, &iterator);
    for (std::size_t i = 0; iterator != nullptr && i < dictionary.count; ++i) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(parsed, iterator, &key, &value);
        const std::unique_ptr<char, decltype(&std::free)> ownedKey(key, &std::free);
        if (key == nullptr || value == nullptr) {
            break;
        }
        if (plist_get_node_type(value) == PLIST_STRING) {
            std::uint64_t length = 0;
            const char* pointer = plist_get_string_ptr(value, &length);
            if (pointer != nullptr) {
                dictionary.texts.emplace(key, std::string(pointer, length));
            }
        }
    }
    std::free(iterator);
    return dictionary;
}

} // namespace halvern::codesign
