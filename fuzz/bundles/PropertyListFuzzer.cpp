// Info.plists, XML or binary, as installed bundles carry them.
// Seeds: fuzz/bundles/corpus; tokens: fuzz/bundles/property-list.dict.
#include "platform/bundles/PropertyList.h"

#include <cstdlib>

using namespace halvern::bundles;

namespace {

// Walks the value as the catalogue reads one, and checks the bounds that reading promises.
std::size_t walk(const PropertyList& value, std::size_t nesting) {
    if (nesting > maximumPropertyListNesting) {
        std::abort();
    }
    std::size_t values = 1;
    if (const auto* array = value.array()) {
        for (const auto& item : *array) {
            values += walk(item, nesting + 1);
        }
    } else if (const auto* dictionary = value.dictionary()) {
        for (const auto& [key, item] : *dictionary) {
            if (dictionary->object(key) != &item) {
                std::abort();
            }
            values += walk(item, nesting + 1);
        }
        for (const char* key : {"CFBundleExecutable", "CFBundleIdentifier", "CFBundlePackageType",
                                "CFBundleDisplayName", "CFBundleName"}) {
            dictionary->text(key);
        }
        if (const auto* services = dictionary->dictionary("SMPrivilegedExecutables")) {
            for (const auto& [identifier, requirement] : *services) {
                requirement.text();
            }
        }
    } else {
        value.number();
    }
    return values;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto list = parsePropertyList({data, size})) {
        walk(*list, 0);
    }
    return 0;
}
