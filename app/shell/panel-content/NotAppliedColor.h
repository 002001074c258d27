#pragma once

#include <QColor>

namespace halvern {

// The colour of what does not hold while the filter does not run: the header's warning, and the outline
// of the switches whose decisions are kept but not applied.
inline QColor notAppliedColor() {
    return QColor(0xd9, 0x48, 0x0f);
}

} // namespace halvern
