#pragma once

#include <cstdint>
#include <span>

// libplist recurses once per nesting level when it reads a binary list and when it frees any
// list, reads a binary object again at every reference to it, and asserts when a dictionary key
// holds a NUL character. These checks keep from it the lists that would exhaust the stack or
// memory or abort the process. Internal to the property-list reader.
namespace halvern::bundles::bounds {

// Whether a binary list ("bplist00") has a sound trailer and object table, no reference cycle,
// dictionary keys that are texts without NUL characters, at most maximumPropertyListNesting
// containers nested and at most maximumPropertyListValues values once shared objects are counted
// at every use.
bool binaryWithinBounds(std::span<const std::uint8_t> bytes);

// Whether an XML list holds no NUL byte and opens at most maximumPropertyListNesting containers
// inside one another.
// The estimate never falls below the nesting libplist builds: comments, processing instructions,
// CDATA sections and document-type declarations are passed over as libplist passes over them,
// and any other doubtful tag counts as an opening one.
bool xmlWithinBounds(std::span<const std::uint8_t> bytes);

} // namespace halvern::bundles::bounds
