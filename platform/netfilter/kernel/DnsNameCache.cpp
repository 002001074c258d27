/*
 * Parses DNS queries and answers from raw message bytes and keeps a bounded cache from user and
 * address to the name asked. Both parsers share dnsMessage for framing and readName for names with
 * compression. An answer yields the question's name with every A and AAAA address among its
 * records. record puts each address at the front of a recency list and evicts from its back once
 * capacity is reached, while nameFor reads without reordering.
 */
#include "platform/netfilter/kernel/DnsNameCache.h"

#include <netinet/in.h>

namespace halvern::netfilter::kernel {
namespace {

// Caps the records walked per answer; an answer declaring more is rejected whole.
constexpr std::size_t maximumAnswers = 64;
// 253 is the longest name in dotted text form; a longer name fails to parse.
constexpr std::size_t maximumNameLength = 253;
// Chains of more pointers than this are rejected, which bounds the work even though every pointer
// must go backwards.
constexpr int maximumPointers = 16;

// Reads a big-endian 16-bit value; callers make sure both bytes exist.
std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// Uppercase is folded before this check, so only lowercase letters, digits, '-' and '_' pass; a
// name with any other byte is rejected whole.
bool hostNameCharacter(std::uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Reads the name at `offset`, following compression pointers (a bounded number, always backwards); moves
// `offset` past the name as written in place. `text` gets the name unless it is not wanted.
bool readName(std::span<const std::uint8_t> message, std::size_t& offset, std::string* text) {
    // `offset` moves only once: past the first pointer if there is one, else past the terminating
    // zero. E.g. a record name written as c0 0c at offset 40 leaves offset at 42 while its labels
    // are read from 12.
    std::size_t at = offset;
    bool jumped = false;
    int pointers = 0;
    std::string name;
    while (true) {
        if (at >= message.size()) {
            return false;
        }
        const std::uint8_t length = message[at];
        // A length byte with both top bits set is a pointer; its low 14 bits, across this byte and
        // the next, give the target offset.
        if ((length & 0xc0) == 0xc0) {
            if (at + 1 >= message.size() || ++pointers > maximumPointers) {
                return false;
            }
            const std::size_t target = static_cast<std::size_t>(read16(message, at) & 0x3fff);
            if (target >= at) {
                return false; // pointers only ever lead back: no loops
            }
            if (!jumped) {
                offset = at + 2;
                jumped = true;
            }
            at = target;
            continue;
        }
        // The two other prefixes are not plain labels and fail the name.
        if ((length & 0xc0) != 0) {
            return false;
        }
        if (length == 0) {
            if (!jumped) {
                offset = at + 1;
            }
            break;
        }
        // All of the label's bytes must lie inside the message.
        if (at + 1 + length > message.size()) {
            return false;
        }
        if (text != nullptr) {
            if (!name.empty()) {
                name += '.';
            }
            for (std::size_t i = 0; i < length; ++i) {
                std::uint8_t c = message[at + 1 + i];
                if (c >= 'A' && c <= 'Z') {
                    c = static_cast<std::uint8_t>(c - 'A' + 'a');
                }
                if (!hostNameCharacter(c)) {
                    return false;
                }
                name += static_cast<char>(c);
            }
            // The limit is checked after each label, dots included.
            if (name.size() > maximumNameLength) {
                return false;
            }
        }
        at += 1 + length;
    }
    if (text != nullptr) {
        // The root name, a lone zero byte, gives no text and is refused when text is wanted;
        // skipping it with null text succeeds.
        if (name.empty()) {
            return false;
        }
        *text = std::move(name);
    }
    return true;
}

// The message without its TCP length; nothing when it is not all there.
std::optional<std::span<const std::uint8_t>> dnsMessage(std::span<const std::uint8_t> message, bool overTcp) {
    // Over TCP the message follows a 2-byte length, which must fit in what was captured; bytes
    // beyond it are dropped. E.g. 00 1d followed by 40 bytes yields the first 29.
    if (overTcp) {
        if (message.size() < 2 || read16(message, 0) > message.size() - 2) {
            return std::nullopt;
        }
        message = message.subspan(2, read16(message, 0));
    }
    // 12 bytes is the fixed DNS header: id, flags and four counts.
    if (message.size() < 12) {
        return std::nullopt;
    }
    return message;
}

} // namespace

std::optional<DnsQuestion> parseDnsQuestion(std::span<const std::uint8_t> bytes, bool overTcp) {
    const auto message = dnsMessage(bytes, overTcp);
    if (!message) {
        return std::nullopt;
    }
    const std::uint16_t flags = read16(*message, 2);
    // A clear top flag bit means a query; zero in bits 11 to 14 means a standard query.
    const bool query = (flags & 0x8000) == 0 && ((flags >> 11) & 0xf) == 0;
    // Exactly one question is required; its type and class are not read.
    if (!query || read16(*message, 4) != 1) {
        return std::nullopt;
    }
    DnsQuestion question;
    question.id = read16(*message, 0);
    std::size_t offset = 12;
    if (!readName(*message, offset, &question.name)) {
        return std::nullopt;
    }
    return question;
}

std::optional<DnsAnswer> parseDnsAnswer(std::span<const std::uint8_t> bytes, bool overTcp) {
    const auto found = dnsMessage(bytes, overTcp);
    if (!found) {
        return std::nullopt;
    }
    const auto message = *found;
    const std::uint16_t flags = read16(message, 2);
    const bool response = (flags & 0x8000) != 0;
    const bool query = ((flags >> 11) & 0xf) == 0;
    const bool noError = (flags & 0xf) == 0;
    const std::uint16_t questions = read16(message, 4);
    const std::uint16_t answers = read16(message, 6);
    // The message must be a response to a standard query, with no error code, one question and at
    // most 64 records.
    if (!response || !query || !noError || questions != 1 || answers > maximumAnswers) {
        return std::nullopt;
    }
    DnsAnswer answer;
    answer.id = read16(message, 0);
    std::size_t offset = 12;
    // The question's type and class, four bytes, must follow its name.
    if (!readName(message, offset, &answer.name) || offset + 4 > message.size()) {
        return std::nullopt;
    }
    offset += 4; // type, class
    for (std::uint16_t i = 0; i < answers; ++i) {
        // Each record starts with its name (skipped, with no character check), then type, class,
        // TTL and data length, ten bytes in all, with the type at +0 and the length at +8.
        if (!readName(message, offset, nullptr) || offset + 10 > message.size()) {
            return std::nullopt;
        }
        const std::uint16_t type = read16(message, offset);
        const std::uint16_t rdLength = read16(message, offset + 8);
        offset += 10;
        if (offset + rdLength > message.size()) {
            return std::nullopt;
        }
        IpAddress address;
        // Type 1 (A) with 4 bytes and type 28 (AAAA) with 16 are kept; other types, CNAMEs among
        // them, and mismatched lengths are skipped, so addresses at the end of a CNAME chain still
        // go under the question's name.
        if (type == 1 && rdLength == 4) {
            address.family = AF_INET;
        } else if (type == 28 && rdLength == 16) {
            address.family = AF_INET6;
        }
        if (address.family != 0) {
            std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(offset), rdLength, address.bytes.begin());
            answer.addresses.push_back(address);
        }
        offset += rdLength;
    }
    // An answer without any address record gives nothing to cache.
    if (answer.addresses.empty()) {
        return std::nullopt;
    }
    return answer;
}

std::size_t DnsNameCache::KeyHash::operator()(const Key& key) const noexcept {
    // Starts from a fixed value xored with the family, then xors in the user and each byte of the
    // address's array, multiplying by a fixed constant after each, and truncates the result to
    // size_t.
    std::uint64_t hash = 1469598103934665603ULL ^ static_cast<std::uint64_t>(key.address.family);
    hash = (hash ^ key.user) * 1099511628211ULL;
    for (const std::uint8_t byte : key.address.bytes) {
        hash = (hash ^ byte) * 1099511628211ULL;
    }
    return static_cast<std::size_t>(hash);
}

void DnsNameCache::record(std::uint32_t user, const DnsAnswer& answer) {
    for (const IpAddress& address : answer.addresses) {
        const Key key{user, address};
        // Recording a key again moves it to the front with the new name; because its old entry is
        // removed first, a refresh never evicts another key.
        if (const auto found = names.find(key); found != names.end()) {
            order.erase(found->second.position);
            names.erase(found);
        }
        // When full, the key recorded longest ago is evicted from the list's back. E.g. with
        // capacity 2 holding B at the front and A behind it, recording C evicts A.
        if (names.size() >= capacity) {
            names.erase(order.back());
            order.pop_back();
        }
        order.push_front(key);
        // Entry keeps the list iterator so that a later record can unlink the key in constant
        // time; std::list iterators stay valid as other nodes come and go.
        names.emplace(key, Entry{answer.name, order.begin()});
    }
}

std::optional<std::string> DnsNameCache::nameFor(std::uint32_t user, const IpAddress& address) const {
    // A lookup does not touch the order, so eviction follows the time of recording, not of use.
    const auto found = names.find(Key{user, address});
    if (found == names.end()) {
        return std::nullopt;
    }
    return found->second.name;
}

} // namespace halvern::netfilter::kernel
