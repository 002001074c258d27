#include "shared/ownership/TextOrder.h"

#include "foundation/Text.h"

namespace halvern {

bool textPrecedes(std::string_view a, std::string_view b) {
    if (text::isASCII(a) && text::isASCII(b)) {
        return a < b;
    }
    // UTF-8 byte order is scalar-value order.
    return text::canonicalForm(a) < text::canonicalForm(b);
}

} // namespace halvern
