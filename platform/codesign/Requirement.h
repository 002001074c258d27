#pragma once

#include "platform/codesign/SignatureFacts.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::codesign {

namespace detail {
struct RequirementNode;
}

// A code requirement in the textual requirement language:
//     anchor apple                               code signed by an operating-system (platform) key
//     anchor apple generic                       code signed by any trusted key, platform or developer
//     certificate leaf[subject.OU] = "<team>"    code signed by a trusted key under that team identifier
//     identifier "<id>"                          code whose signing identifier is exactly <id>
// joined with `and`, `or`, `not` and parentheses (`not` binds tightest, then `and`, then `or`).
// Strings are double-quoted (a backslash takes the next character literally) or bare words of
// letters, digits, '.', '-' and '_'; `identifier = "<id>"` is accepted too. Texts come from other
// programs' Info.plists, so anything else is a parse failure, and length and nesting are bounded.
// Immutable; copies share the parsed form and may be used from any thread.
class Requirement {
public:
    static constexpr std::size_t maximumTextLength = 64 * 1024;
    static constexpr int maximumNesting = 64;

    // Parses a requirement text; nothing when it does not parse.
    static std::optional<Requirement> createWithString(std::string_view text);

    // Reads the binary form made by data(); nothing when it is not one.
    static std::optional<Requirement> createWithData(std::span<const std::uint8_t> data);

    // The canonical text: every string quoted, parentheses only where needed. It parses back to
    // an equal requirement (it may be somewhat longer than the text parsed; data() has room).
    std::string text() const;

    // The binary form that is stored and passed around (for example a designated requirement).
    std::vector<std::uint8_t> data() const;

    // Whether code with these signature facts satisfies the requirement. Validity is not part of
    // it: StaticCode::checkValidity and Code::checkValidity check that first.
    bool isSatisfiedBy(const SignatureFacts& facts) const;

    friend bool operator==(const Requirement& a, const Requirement& b) { return a.text() == b.text(); }

private:
    static std::optional<Requirement> parsed(std::string_view text, std::size_t lengthLimit);

    explicit Requirement(std::shared_ptr<const detail::RequirementNode> root) : root(std::move(root)) {}

    std::shared_ptr<const detail::RequirementNode> root;
};

} // namespace halvern::codesign
