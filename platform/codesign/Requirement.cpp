/*
 * Parses the requirement language into an immutable tree of shared nodes, writes the tree back as
 * canonical text, and evaluates it against signature facts. Text passes a byte-length and UTF-8
 * check, then a lexer feeds a recursive-descent parser that also bounds nesting. The binary form
 * is a four-byte prefix before the canonical text, so reading it reparses that text.
 */
#include "platform/codesign/Requirement.h"

#include "platform/codesign/detail/RequirementText.h"
#include "foundation/Text.h"

#include <cstring>

namespace halvern::codesign {

namespace detail {

// A node of the parsed tree: leaves use only value, a negation has exactly one term, and and/or
// nodes hold two or more terms in source order, since a chain of one operand is returned
// unwrapped.
struct RequirementNode {
    enum class Kind { anchorApple, anchorAppleGeneric, team, identifier, negation, conjunction, disjunction };

    Kind kind;
    std::string value;                                         // team or identifier
    std::vector<std::shared_ptr<const RequirementNode>> terms; // operands of not, and, or
};

// Quotes value the way the lexer reads strings back: each quote or backslash gets a backslash
// before it, so a"b is written as "a\"b".
std::string quotedText(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

} // namespace detail

namespace {

using Node = detail::RequirementNode;
using NodePointer = std::shared_ptr<const Node>;
using detail::quotedText;

constexpr std::string_view dataMagic = "HRQ\x01";

// text is filled only for words and quoted strings; an invalid token fails the parse because no
// rule accepts it.
struct Token {
    enum class Type { word, string, open, close, openBracket, closeBracket, equals, end, invalid };
    Type type = Type::end;
    std::string text;
};

bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

bool isReserved(std::string_view word) {
    return word == "and" || word == "or" || word == "not" || word == "anchor" || word == "identifier" ||
           word == "certificate";
}

class Lexer {
public:
    explicit Lexer(std::string_view text) : text(text) {}

    // Skips blanks, then returns one punctuation token, a quoted string, or the longest run of
    // word characters; any other byte, NUL and non-ASCII bytes included, yields invalid.
    Token next() {
        while (position < text.size() && (text[position] == ' ' || text[position] == '\t' ||
                                          text[position] == '\n' || text[position] == '\r')) {
            ++position;
        }
        if (position == text.size()) {
            return {Token::Type::end, {}};
        }
        const char c = text[position];
        switch (c) {
        case '(':
            ++position;
            return {Token::Type::open, {}};
        case ')':
            ++position;
            return {Token::Type::close, {}};
        case '[':
            ++position;
            return {Token::Type::openBracket, {}};
        case ']':
            ++position;
            return {Token::Type::closeBracket, {}};
        case '=':
            ++position;
            return {Token::Type::equals, {}};
        case '"':
            return quotedString();
        default:
            break;
        }
        if (!isWordCharacter(c)) {
            return {Token::Type::invalid, {}};
        }
        const auto start = position;
        while (position < text.size() && isWordCharacter(text[position])) {
            ++position;
        }
        return {Token::Type::word, std::string(text.substr(start, position - start))};
    }

private:
    // Drops each escaping backslash; a missing closing quote, a trailing backslash or a NUL makes
    // the whole token invalid rather than a shortened string.
    Token quotedString() {
        ++position; // opening quote
        std::string value;
        while (position < text.size()) {
            const char c = text[position++];
            if (c == '"') {
                return {Token::Type::string, std::move(value)};
            }
            if (c == '\\') {
                // An escaped character is taken as it is, except NUL, which no text holds.
                if (position == text.size() || text[position] == '\0') {
                    break;
                }
                value.push_back(text[position++]);
            } else if (c == '\0') {
                break;
            } else {
                value.push_back(c);
            }
        }
        return {Token::Type::invalid, {}};
    }

    std::string_view text;
    std::size_t position = 0;
};

// Recursive descent over: or := and {"or" and}; and := unary {"and" unary};
// unary := "not" unary | "(" or ")" | term. Depth counts open parentheses and negations.
class Parser {
public:
    // Reads the first token at once, so every rule starts with current holding the token it must
    // look at.
    explicit Parser(std::string_view text) : lexer(text) { advance(); }

    // The whole text must be consumed: `anchor apple )` builds a tree but leaves ')' as current
    // and is rejected.
    NodePointer parse() {
        auto root = disjunction(0);
        if (!root || current.type != Token::Type::end) {
            return nullptr;
        }
        return root;
    }

private:
    void advance() { current = lexer.next(); }

    bool isWord(std::string_view word) const {
        return current.type == Token::Type::word && current.text == word;
    }

    bool expectWord(std::string_view word) {
        if (!isWord(word)) {
            return false;
        }
        advance();
        return true;
    }

    bool expect(Token::Type type) {
        if (current.type != type) {
            return false;
        }
        advance();
        return true;
    }

    NodePointer disjunction(int depth) { return chain(depth, "or", Node::Kind::disjunction); }

    NodePointer conjunction(int depth) { return chain(depth, "and", Node::Kind::conjunction); }

    // Each operand is parsed one level tighter. For `identifier a or identifier b and identifier
    // c`, the or-chain gets a alone from its first and-chain, then an and-node of b and c: or(a,
    // and(b, c)).
    NodePointer chain(int depth, std::string_view joiner, Node::Kind kind) {
        std::vector<NodePointer> terms;
        do {
            auto term = kind == Node::Kind::disjunction ? conjunction(depth) : unary(depth);
            if (!term) {
                return nullptr;
            }
            terms.push_back(std::move(term));
        } while (isWord(joiner) && (advance(), true));
        // A lone operand is returned as is, so parentheses add no node.
        if (terms.size() == 1) {
            return std::move(terms.front());
        }
        return std::make_shared<const Node>(Node{kind, {}, std::move(terms)});
    }

    // Each not and each opening parenthesis adds one to depth: sixty-four nested nots parse, a
    // sixty-fifth fails the whole text, which also bounds the recursion.
    NodePointer unary(int depth) {
        if (isWord("not")) {
            if (depth + 1 > Requirement::maximumNesting) {
                return nullptr;
            }
            advance();
            auto operand = unary(depth + 1);
            if (!operand) {
                return nullptr;
            }
            return std::make_shared<const Node>(Node{Node::Kind::negation, {}, {std::move(operand)}});
        }
        if (current.type == Token::Type::open) {
            if (depth + 1 > Requirement::maximumNesting) {
                return nullptr;
            }
            advance();
            auto inner = disjunction(depth + 1);
            if (!inner || !expect(Token::Type::close)) {
                return nullptr;
            }
            return inner;
        }
        return term();
    }

    // Recognises the four term forms by their leading keyword; a bare value or string here is not
    // a term and fails.
    NodePointer term() {
        if (expectWord("anchor")) {
            if (!expectWord("apple")) {
                return nullptr;
            }
            if (expectWord("generic")) {
                return leaf(Node::Kind::anchorAppleGeneric, {});
            }
            return leaf(Node::Kind::anchorApple, {});
        }
        if (expectWord("identifier")) {
            // The result is ignored, so the equals sign is optional: `identifier x` and
            // `identifier = "x"` both parse.
            expect(Token::Type::equals);
            auto value = stringValue();
            return value ? leaf(Node::Kind::identifier, std::move(*value)) : nullptr;
        }
        if (expectWord("certificate")) {
            // subject.OU lexes as one word because '.' is a word character.
            if (!expectWord("leaf") || !expect(Token::Type::openBracket) || !expectWord("subject.OU") ||
                !expect(Token::Type::closeBracket) || !expect(Token::Type::equals)) {
                return nullptr;
            }
            auto value = stringValue();
            return value ? leaf(Node::Kind::team, std::move(*value)) : nullptr;
        }
        return nullptr;
    }

    // A quoted string, or a bare word that is not a keyword of the language.
    std::optional<std::string> stringValue() {
        // Reserved words are refused as bare values, so `identifier and` fails while a quoted
        // "and" is accepted.
        if (current.type == Token::Type::string ||
            (current.type == Token::Type::word && !isReserved(current.text))) {
            auto value = std::move(current.text);
            advance();
            return value;
        }
        return std::nullopt;
    }

    static NodePointer leaf(Node::Kind kind, std::string value) {
        return std::make_shared<const Node>(Node{kind, std::move(value), {}});
    }

    Lexer lexer;
    Token current;
};

// Binding strength, for parentheses: or < and < not < a term.
int precedence(Node::Kind kind) {
    switch (kind) {
    case Node::Kind::disjunction:
        return 1;
    case Node::Kind::conjunction:
        return 2;
    case Node::Kind::negation:
        return 3;
    default:
        return 4;
    }
}

// Parenthesises node when it binds more loosely than context. An or of a and an inner or of b and
// c writes the inner one at context 2, above its precedence 1: `identifier "a" or (identifier "b"
// or identifier "c")`.
void write(const Node& node, int context, std::string& out) {
    const bool parenthesised = precedence(node.kind) < context;
    if (parenthesised) {
        out += '(';
    }
    switch (node.kind) {
    case Node::Kind::anchorApple:
        out += "anchor apple";
        break;
    case Node::Kind::anchorAppleGeneric:
        out += "anchor apple generic";
        break;
    case Node::Kind::team:
        out += "certificate leaf[subject.OU] = " + quotedText(node.value);
        break;
    case Node::Kind::identifier:
        out += "identifier " + quotedText(node.value);
        break;
    case Node::Kind::negation:
        out += "not ";
        // Written at negation's own precedence, so a nested not stays bare while an and or or
        // beneath it gets parentheses.
        write(*node.terms.front(), precedence(node.kind), out);
        break;
    case Node::Kind::conjunction:
    case Node::Kind::disjunction:
        for (std::size_t i = 0; i < node.terms.size(); ++i) {
            if (i > 0) {
                out += node.kind == Node::Kind::conjunction ? " and " : " or ";
            }
            // An operand of the same kind keeps its parentheses: text() must parse back to the
            // same shape, and nesting depth must not change.
            write(*node.terms[i], precedence(node.kind) + 1, out);
        }
        break;
    }
    if (parenthesised) {
        out += ')';
    }
}

// and stops at the first false operand, or at the first true one.
bool satisfies(const Node& node, const SignatureFacts& facts) {
    switch (node.kind) {
    case Node::Kind::anchorApple:
        return facts.anchor == Anchor::platform;
    case Node::Kind::anchorAppleGeneric:
        return facts.anchor != Anchor::none;
    case Node::Kind::team:
        // Only anchored code has a certificate to carry a team.
        return facts.anchor != Anchor::none && facts.teamIdentifier && *facts.teamIdentifier == node.value;
    case Node::Kind::identifier:
        return facts.identifier == node.value;
    case Node::Kind::negation:
        return !satisfies(*node.terms.front(), facts);
    case Node::Kind::conjunction:
        for (const auto& term : node.terms) {
            if (!satisfies(*term, facts)) {
                return false;
            }
        }
        return true;
    case Node::Kind::disjunction:
        for (const auto& term : node.terms) {
            if (satisfies(*term, facts)) {
                return true;
            }
        }
        return false;
    }
    return false;
}

} // namespace

std::optional<Requirement> Requirement::createWithString(std::string_view text) {
    return parsed(text, maximumTextLength);
}

std::optional<Requirement> Requirement::parsed(std::string_view text, std::size_t lengthLimit) {
    // The byte length is checked before the UTF-8 scan, so oversized input is never scanned.
    if (text.size() > lengthLimit || !halvern::text::isValidUTF8(text)) {
        return std::nullopt;
    }
    // A null root covers every parse failure, nesting past maximumNesting included.
    auto root = Parser(text).parse();
    if (!root) {
        return std::nullopt;
    }
    return Requirement(std::move(root));
}

std::optional<Requirement> Requirement::createWithData(std::span<const std::uint8_t> data) {
    if (data.size() < dataMagic.size() || std::memcmp(data.data(), dataMagic.data(), dataMagic.size()) != 0) {
        return std::nullopt;
    }
    // The canonical text of a requirement can be somewhat longer than the text it was made from.
    const auto text = data.subspan(dataMagic.size());
    // Four times the usual limit, 256 KiB: writing quotes every bare value and escapes quotes and
    // backslashes, so a bare a becomes "a", three times as long.
    return parsed({reinterpret_cast<const char*>(text.data()), text.size()}, 4 * maximumTextLength);
}

std::string Requirement::text() const {
    std::string out;
    // Context 0 is below every precedence, so the root is never parenthesised.
    write(*root, 0, out);
    return out;
}

std::vector<std::uint8_t> Requirement::data() const {
    // The stored form holds canonical text, not the tree, so reading it back parses and bounds it
    // again.
    const auto bytes = std::string(dataMagic) + text();
    return {bytes.begin(), bytes.end()};
}

bool Requirement::isSatisfiedBy(const SignatureFacts& facts) const {
    return satisfies(*root, facts);
}

} // namespace halvern::codesign
