/*
 * Maps each selector to its argument kinds. add replaces the kinds of a selector already present,
 * and accepts checks a call's arguments against those kinds one by one.
 */
#include "platform/xpc/Interface.h"

namespace halvern::xpc {

Interface& Interface::add(std::string selector, std::vector<ValueKind> argumentKinds) {
    selectors[std::move(selector)] = std::move(argumentKinds);
    return *this;
}

bool Interface::accepts(const std::string& selector, const std::vector<Value>& arguments) const {
    const auto found = selectors.find(selector);
    // An unknown selector or a wrong argument count rejects the call before any kind is compared.
    if (found == selectors.end() || found->second.size() != arguments.size()) {
        return false;
    }
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const auto expected = found->second[index];
        const auto actual = arguments[index].kind();
        // A nil argument is accepted where text or data is expected, so a call passing nil text
        // passes. Nil in any other slot is rejected.
        const bool nilObject =
            actual == ValueKind::nil && (expected == ValueKind::text || expected == ValueKind::data);
        if (actual != expected && !nilObject) {
            return false;
        }
    }
    return true;
}

const std::vector<ValueKind>* Interface::argumentKinds(const std::string& selector) const {
    const auto found = selectors.find(selector);
    // The pointer refers to the stored entry, and a later add of the same selector replaces what
    // it points at.
    return found == selectors.end() ? nullptr : &found->second;
}

std::vector<std::string> Interface::selectorNames() const {
    std::vector<std::string> names;
    for (const auto& [selector, kinds] : selectors) {
        names.push_back(selector);
    }
    return names;
}

} // namespace halvern::xpc
