#include "platform/bundles/PropertyListBounds.h"

#include "platform/bundles/PropertyList.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace halvern::bundles::bounds {
namespace {

// ---- binary ----

// A big-endian unsigned integer of `width` bytes (1 to 8).
std::uint64_t bigEndian(const std::uint8_t* bytes, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

struct BinaryLayout {
    std::span<const std::uint8_t> bytes;
    std::size_t offsetSize = 0;
    std::size_t referenceSize = 0;
    std::uint64_t objectCount = 0;
    std::uint64_t topObject = 0;
    std::uint64_t offsetTable = 0;

    // Where the objects may lie: after the header, before the offset table.
    std::uint64_t objectsEnd() const { return offsetTable; }

    std::uint64_t offsetOf(std::uint64_t object) const {
        return bigEndian(bytes.data() + offsetTable + object * offsetSize, offsetSize);
    }
};

constexpr std::size_t headerSize = 8;
constexpr std::size_t trailerSize = 32;

std::optional<BinaryLayout> readLayout(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < headerSize + trailerSize) {
        return std::nullopt;
    }
    const std::uint8_t* trailer = bytes.data() + bytes.size() - trailerSize;
    BinaryLayout layout;
    layout.bytes = bytes;
    layout.offsetSize = trailer[6];
    layout.referenceSize = trailer[7];
    layout.objectCount = bigEndian(trailer + 8, 8);
    layout.topObject = bigEndian(trailer + 16, 8);
    layout.offsetTable = bigEndian(trailer + 24, 8);
    const std::uint64_t tableLimit = bytes.size() - trailerSize;
    if (layout.offsetSize < 1 || layout.offsetSize > 8 || layout.referenceSize < 1 ||
        layout.referenceSize > 8) {
        return std::nullopt;
    }
    // More objects than values we accept could never pass; refusing them also bounds the tables.
    if (layout.objectCount == 0 || layout.objectCount > maximumPropertyListValues ||
        layout.topObject >= layout.objectCount) {
        return std::nullopt;
    }
    if (layout.offsetTable < headerSize || layout.offsetTable > tableLimit ||
        layout.objectCount * layout.offsetSize > tableLimit - layout.offsetTable) {
        return std::nullopt;
    }
    return layout;
}

// The element count of the object at `offset` (the marker's low nibble, or the integer object
// that follows a nibble of 0xF) and where its contents start; absent when it runs outside.
std::optional<std::pair<std::uint64_t, std::uint64_t>> countAndStart(const BinaryLayout& layout,
                                                                     std::uint64_t offset) {
    const std::uint8_t* bytes = layout.bytes.data();
    std::uint64_t position = offset + 1;
    std::uint64_t count = bytes[offset] & 0x0F;
    if (count == 0x0F) {
        if (position >= layout.objectsEnd()) {
            return std::nullopt;
        }
        const std::uint8_t countMarker = bytes[position];
        if ((countMarker >> 4) != 0x1 || (countMarker & 0x0F) > 3) {
            return std::nullopt;
        }
        const std::size_t width = std::size_t{1} << (countMarker & 0x0F);
        if (width > layout.objectsEnd() - position - 1) {
            return std::nullopt;
        }
        count = bigEndian(bytes + position + 1, width);
        position += 1 + width;
    }
    return std::pair{count, position};
}

// Whether a dictionary key is a text without a NUL character: libplist asserts (and so aborts
// the process) when it hands out a key whose length its C string does not match.
bool isPlainKey(const BinaryLayout& layout, std::uint64_t object) {
    const std::uint64_t offset = layout.offsetOf(object);
    if (offset < headerSize || offset >= layout.objectsEnd()) {
        return false;
    }
    const unsigned kind = layout.bytes[offset] >> 4;
    const std::uint64_t unit = kind == 0x5 ? 1 : kind == 0x6 ? 2 : 0; // ASCII or UTF-16 text
    const auto shape = countAndStart(layout, offset);
    if (unit == 0 || !shape || shape->first > (layout.objectsEnd() - shape->second) / unit) {
        return false;
    }
    const std::uint8_t* content = layout.bytes.data() + shape->second;
    for (std::uint64_t i = 0; i < shape->first; ++i) {
        if (unit == 1 ? content[i] == 0 : (content[2 * i] == 0 && content[2 * i + 1] == 0)) {
            return false;
        }
    }
    return true;
}

// Where a container's references lie. A value that is not a container has none.
struct Container {
    bool isContainer = false;
    std::uint64_t references = 0; // how many
    std::uint64_t position = 0;   // where the first one starts
};

// Absent when the object's offset, or a container's header or references, run outside the
// objects.
std::optional<Container> container(const BinaryLayout& layout, std::uint64_t object) {
    const std::uint64_t offset = layout.offsetOf(object);
    if (offset < headerSize || offset >= layout.objectsEnd()) {
        return std::nullopt;
    }
    const unsigned kind = layout.bytes[offset] >> 4;
    // Arrays (0xA), sets (0xC) and dictionaries (0xD, keys then values) hold references.
    if (kind != 0xA && kind != 0xC && kind != 0xD) {
        return Container{};
    }
    const auto shape = countAndStart(layout, offset);
    if (!shape) {
        return std::nullopt;
    }
    const auto [count, position] = *shape;
    const std::uint64_t perEntry = kind == 0xD ? 2 : 1;
    const std::uint64_t available = (layout.objectsEnd() - position) / layout.referenceSize;
    if (count > available / perEntry) {
        return std::nullopt;
    }
    return Container{true, count * perEntry, position};
}

// ---- XML ----

bool startsWith(std::string_view text, std::size_t at, std::string_view prefix) {
    return at <= text.size() && text.substr(at).starts_with(prefix);
}

bool endsName(std::string_view text, std::size_t at) {
    if (at >= text.size()) {
        return true;
    }
    const char c = text[at];
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/' || c == '<';
}

// The container tag ("array" or "dict") whose name starts at `at`, or empty.
std::string_view containerName(std::string_view text, std::size_t at) {
    for (std::string_view name : {std::string_view("array"), std::string_view("dict")}) {
        if (startsWith(text, at, name) && endsName(text, at + name.size())) {
            return name;
        }
    }
    return {};
}

} // namespace

bool binaryWithinBounds(std::span<const std::uint8_t> bytes) {
    const auto layout = readLayout(bytes);
    if (!layout) {
        return false;
    }
    enum class State : std::uint8_t { unvisited, open, done };
    struct Measure {
        State state = State::unvisited;
        std::uint32_t nesting = 0; // containers on the deepest path down from the object
        std::uint64_t values = 0;  // values once shared objects are counted at every use
    };
    std::vector<Measure> measures(layout->objectCount);
    // Each key object is examined once, however many dictionaries share it.
    enum class KeyCheck : std::uint8_t { unknown, plain, refused };
    std::vector<KeyCheck> keyChecks(layout->objectCount);
    auto plainKey = [&](std::uint64_t object) {
        if (keyChecks[object] == KeyCheck::unknown) {
            keyChecks[object] = isPlainKey(*layout, object) ? KeyCheck::plain : KeyCheck::refused;
        }
        return keyChecks[object] == KeyCheck::plain;
    };
    struct Frame {
        std::uint64_t object;
        Container contents;
        std::uint64_t next = 0;
        std::uint32_t deepest = 0;
        std::uint64_t values = 1;
        bool isDictionary = false;
    };
    // The path from the top object down; every frame but the last is a container, so the
    // path's length bounds the nesting.
    std::vector<Frame> path;

    auto enter = [&](std::uint64_t object) {
        const auto contents = container(*layout, object);
        if (!contents || path.size() > maximumPropertyListNesting) {
            return false;
        }
        measures[object].state = State::open;
        const bool isDictionary = (bytes[layout->offsetOf(object)] >> 4) == 0xD;
        path.push_back(Frame{object, *contents, 0, 0, 1, isDictionary});
        return true;
    };

    if (!enter(layout->topObject)) {
        return false;
    }
    while (!path.empty()) {
        Frame& frame = path.back();
        if (frame.next < frame.contents.references) {
            const std::uint64_t child =
                bigEndian(bytes.data() + frame.contents.position + frame.next * layout->referenceSize,
                          layout->referenceSize);
            ++frame.next;
            if (child >= layout->objectCount) {
                return false;
            }
            const bool isKey = frame.isDictionary && frame.next <= frame.contents.references / 2;
            if (isKey && !plainKey(child)) {
                return false;
            }
            const Measure& measure = measures[child];
            if (measure.state == State::open) {
                return false; // a cycle
            }
            if (measure.state == State::unvisited) {
                if (!enter(child)) {
                    return false;
                }
                --path[path.size() - 2].next; // take the child's measure once it is done
            } else {
                frame.deepest = std::max(frame.deepest, measure.nesting);
                frame.values += measure.values;
                if (frame.values > maximumPropertyListValues) {
                    return false;
                }
            }
            continue;
        }
        Measure& measure = measures[frame.object];
        measure.nesting = frame.deepest + (frame.contents.isContainer ? 1 : 0);
        measure.values = frame.values;
        measure.state = State::done;
        if (measure.nesting > maximumPropertyListNesting) {
            return false;
        }
        path.pop_back();
    }
    return true;
}

bool xmlWithinBounds(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.find('\0') != std::string_view::npos) {
        return false; // not XML, and a NUL in a key would trip libplist
    }
    std::size_t nesting = 0;
    std::size_t position = 0;
    // Moves past the first `terminator` at or after `from`; false when there is none (libplist
    // then fails, and what it built before is already counted).
    auto skipPast = [&](std::string_view terminator, std::size_t from) {
        const auto end = text.find(terminator, from);
        if (end == std::string_view::npos) {
            return false;
        }
        position = end + terminator.size();
        return true;
    };
    while (true) {
        const auto tag = text.find('<', position);
        if (tag == std::string_view::npos) {
            return true;
        }
        position = tag + 1;
        if (startsWith(text, tag, "<?")) {
            if (!skipPast("?>", tag + 1)) {
                return true;
            }
        } else if (startsWith(text, tag, "<!--")) {
            if (!skipPast("-->", tag + 4)) {
                return true;
            }
        } else if (startsWith(text, tag, "<![CDATA[")) {
            if (!skipPast("]]>", tag + 9)) {
                return true;
            }
        } else if (startsWith(text, tag, "<!")) {
            const auto stop = text.find_first_of("[>", tag + 2);
            if (stop == std::string_view::npos) {
                return true;
            }
            if (text[stop] == '>') {
                position = stop + 1;
            } else if (!skipPast("]>", stop)) {
                return true;
            }
        } else if (startsWith(text, tag, "</")) {
            if (!containerName(text, tag + 2).empty() && nesting > 0) {
                --nesting;
            }
        } else if (const auto name = containerName(text, tag + 1); !name.empty()) {
            // "<array/>" and "<dict .../>" open nothing: the tag's '>' follows a '/'.
            const auto end = text.find_first_of("<>", tag + 1 + name.size());
            const bool empty = end != std::string_view::npos && text[end] == '>' && text[end - 1] == '/';
            if (!empty && ++nesting > maximumPropertyListNesting) {
                return false;
            }
        }
    }
}

} // namespace halvern::bundles::bounds
