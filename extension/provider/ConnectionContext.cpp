/*
 * Classifies a flow's remote end and gathers its process words, then shapes both under the history
 * policy. networkScope checks an IPv4 address, or an IPv6 one with its zone removed, against the
 * well-known local and special ranges. When there is no parsable address it falls back to the
 * ".local" host-name suffix. connectionFacts collects everything that does not depend on policy.
 * connectionContext keeps the hostname only when domains are recorded, and the network ID only
 * while its publication is current.
 */
#include "extension/provider/ConnectionContext.h"

#include "shared/records/Hostname.h"

#include <arpa/inet.h>
#include <array>
#include <cmath>
#include <cstring>

namespace halvern {
namespace {

// The application publishes the network with a validity that ends 60 s after the publication; this window
// takes it from 5 s before the publication to the end of its validity.
constexpr double networkValidityWindow = 65.0;

// A missing name, or any name other than a normalised ".local" one, gives unknown rather than
// internet.
TrafficNetworkScope hostnameScope(const std::optional<std::string>& hostname) {
    const auto normalized =
        normalizedHostname(hostname ? std::optional<std::string_view>(*hostname) : std::nullopt);
    if (normalized && normalized->ends_with(".local")) {
        return TrafficNetworkScope::local;
    }
    return TrafficNetworkScope::unknown;
}

TrafficNetworkScope ipv4Scope(const std::array<std::uint8_t, 4>& octet) {
    const auto [a, b, c, d] = octet;
    if (a == 0 && b == 0 && c == 0 && d == 0) {
        return TrafficNetworkScope::unknown;
    }
    if (a == 10 || a == 127) {
        return TrafficNetworkScope::local;
    }
    if ((a == 169 && b == 254) || (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31)) {
        return TrafficNetworkScope::local;
    }
    if (a == 255 && b == 255 && c == 255 && d == 255) {
        return TrafficNetworkScope::local;
    }
    if ((a == 224 && b == 0 && c == 0) || a == 239) {
        return TrafficNetworkScope::local;
    }
    if (a >= 224) {
        return TrafficNetworkScope::unknown;
    }
    return TrafficNetworkScope::internet;
}

// inet_pton returns 1 only for a complete dotted quad. The octets come out in network order, so
// octet[0] is the first number written.
std::optional<std::array<std::uint8_t, 4>> parseIPv4(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 4> octets{};
    std::memcpy(octets.data(), &address, 4);
    return octets;
}

// Words 5 (the process identifier) and 7 (its generation) of a usable token.
struct TokenWords {
    // Read from bytes 20–23, copied in host byte order.
    std::optional<std::uint32_t> pid;
    // Read from bytes 28–31.
    std::optional<std::uint32_t> generation;
};

// Words of the first usable token of the two.
TokenWords tokenWords(const std::optional<std::vector<std::uint8_t>>& first,
                      const std::optional<std::vector<std::uint8_t>>& second) {
    TokenWords words;
    const auto usable = [](const std::optional<std::vector<std::uint8_t>>& candidate) {
        return candidate && candidate->size() == 32;
    };
    // Falls back to the second token when the first is not 32 bytes long. If neither is, both
    // words stay empty.
    const std::optional<std::vector<std::uint8_t>>& token = usable(first) ? first : second;
    if (usable(token)) {
        std::uint32_t pid = 0;
        std::uint32_t generation = 0;
        std::memcpy(&pid, token->data() + 20, 4);
        std::memcpy(&generation, token->data() + 28, 4);
        words.pid = pid;
        words.generation = generation;
    }
    return words;
}

// With networkValidUntil = 1000, only now in [935, 1000] counts. A NaN or infinite now is
// rejected.
bool networkIsCurrent(const TrafficHistoryPolicy& policy, double now) {
    return policy.isValid() && std::isfinite(now) && policy.networkValidUntil &&
           now <= *policy.networkValidUntil && now >= *policy.networkValidUntil - networkValidityWindow;
}

} // namespace

TrafficNetworkScope networkScope(const std::optional<std::string>& hostname,
                                 const std::optional<std::string>& address) {
    if (!address) {
        return hostnameScope(hostname);
    }
    if (const auto octets = parseIPv4(*address)) {
        return ipv4Scope(*octets);
    }
    // Drops a zone suffix that inet_pton would refuse, so "fe80::1%en0" becomes "fe80::1".
    const std::string withoutZone = address->substr(0, address->find('%'));
    in6_addr parsed{};
    if (::inet_pton(AF_INET6, withoutZone.c_str(), &parsed) != 1) {
        return hostnameScope(hostname);
    }
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &parsed, 16);
    const auto zeroUpTo = [&](std::size_t end) {
        for (std::size_t i = 0; i < end; ++i) {
            if (b[i] != 0) {
                return false;
            }
        }
        return true;
    };
    // An IPv4-mapped address (::ffff:a.b.c.d) is judged by the IPv4 rules.
    if (zeroUpTo(10) && b[10] == 0xFF && b[11] == 0xFF) {
        return ipv4Scope({b[12], b[13], b[14], b[15]});
    }
    // The unspecified address :: is unknown, and the loopback address ::1 below is local.
    if (zeroUpTo(16)) {
        return TrafficNetworkScope::unknown;
    }
    if (zeroUpTo(15) && b[15] == 1) {
        return TrafficNetworkScope::local;
    }
    // fc00::/7 is the unique-local range.
    if (b[0] == 0xFC || b[0] == 0xFD) {
        return TrafficNetworkScope::local;
    }
    // fe80::/10 is the link-local range.
    if (b[0] == 0xFE && b[1] >= 0x80 && b[1] <= 0xBF) {
        return TrafficNetworkScope::local;
    }
    if (b[0] == 0xFF) {
        // The low nibble of the second byte is the multicast scope. For example, ff02::1 has scope
        // 2 and is local, while ff05::2 has scope 5 and counts as internet.
        return (b[1] & 0x0F) < 3 ? TrafficNetworkScope::local : TrafficNetworkScope::internet;
    }
    return TrafficNetworkScope::internet;
}

ConnectionFacts connectionFacts(const netfilter::Flow& flow) {
    std::optional<std::string> hostname;
    std::optional<std::string> address;
    // A flow that is not a socket flow has neither name nor address, so its scope stays unknown.
    if (const auto* socket = dynamic_cast<const netfilter::SocketFlow*>(&flow)) {
        hostname = socket->remoteHostname;
        if (socket->remoteEndpoint) {
            address = socket->remoteEndpoint->hostname;
        }
    }
    ConnectionFacts facts;
    facts.hostname = normalizedHostname(hostname ? std::optional<std::string_view>(*hostname) : std::nullopt);
    facts.scope = networkScope(hostname, address);
    // The process words prefer the process token, and the owner words prefer the app token. When
    // only one token is usable, both sets hold the same words.
    const auto process = tokenWords(flow.sourceProcessAuditToken, flow.sourceAppAuditToken);
    const auto owner = tokenWords(flow.sourceAppAuditToken, flow.sourceProcessAuditToken);
    facts.processID = process.pid;
    facts.processGeneration = process.generation;
    facts.ownerProcessID = owner.pid;
    facts.ownerProcessGeneration = owner.generation;
    return facts;
}

TrafficConnectionContext connectionContext(const ConnectionFacts& facts, const TrafficHistoryPolicy& policy,
                                           double now) {
    TrafficConnectionContext context;
    // The hostname survives only when the policy records domains; the process words are always
    // kept.
    if (policy.recordsDomains) {
        context.hostname = facts.hostname;
    }
    context.scope = facts.scope;
    context.processID = facts.processID;
    context.processGeneration = facts.processGeneration;
    context.ownerProcessID = facts.ownerProcessID;
    context.ownerProcessGeneration = facts.ownerProcessGeneration;
    // The network ID is attached only inside the validity window, so a stale publication never
    // tags a connection.
    if (networkIsCurrent(policy, now)) {
        context.networkID = policy.networkID;
    }
    return context;
}

TrafficConnectionContext connectionContext(const netfilter::Flow& flow, const TrafficHistoryPolicy& policy,
                                           double now) {
    return connectionContext(connectionFacts(flow), policy, now);
}

} // namespace halvern
