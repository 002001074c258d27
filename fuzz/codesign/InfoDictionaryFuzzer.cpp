// Info.plists, XML or binary, as bundles and signatures carry them.
#include "platform/codesign/InfoDictionary.h"

#include <cstdlib>

using namespace halvern::codesign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto dictionary = InfoDictionary::read({data, size})) {
        if (dictionary->texts.size() > dictionary->count) {
            std::abort();
        }
    }
    return 0;
}
