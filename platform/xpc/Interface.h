#pragma once

#include "platform/xpc/Value.h"

#include <map>
#include <string>
#include <vector>

namespace halvern::xpc {

// The selectors an object answers to, each with the kinds of its arguments (the reply block is not an
// argument). A call whose selector or argument kinds the exported interface does not hold is not delivered
// and gets no reply. A nil value passes for a text or data argument, as a nil object does; a Boolean or
// double argument must be present.
class Interface {
public:
    Interface& add(std::string selector, std::vector<ValueKind> argumentKinds);

    bool holds(const std::string& selector) const { return selectors.count(selector) != 0; }
    bool accepts(const std::string& selector, const std::vector<Value>& arguments) const;
    // The argument kinds of a selector the interface holds; none for any other.
    const std::vector<ValueKind>* argumentKinds(const std::string& selector) const;
    std::vector<std::string> selectorNames() const;

private:
    std::map<std::string, std::vector<ValueKind>> selectors;
};

} // namespace halvern::xpc
