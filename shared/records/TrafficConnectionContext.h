/*
 * Declares one connection's context: an optional host name, a required network scope, optional
 * process and owner-process numbers with their generations, and an optional network ID. fields()
 * ties every member, and equality compares through it. The Coding specialisation gives each member
 * its JSON name and says whether it is required. Because the context sits inside table keys, any
 * member change alters which connections count as one.
 */
#pragma once

#include "foundation/Json.h"
#include "foundation/Record.h"
#include "shared/records/TrafficNetworkScope.h"

#include <cstdint>
#include <optional>
#include <string>

namespace halvern {

// One connection of a flow. Serves inside the keys of ledger, detail and usage tables.
struct TrafficConnectionContext {
    std::optional<std::string> hostname;
    // Defaults to unknown. Because JSON requires this member, a decoded context carries a scope
    // that was read from its text.
    TrafficNetworkScope scope = TrafficNetworkScope::unknown;
    // These optionals are 32-bit unsigned, so 4294967295 decodes and 4294967296 or any negative
    // number makes the context unreadable.
    std::optional<std::uint32_t> processID;
    std::optional<std::uint32_t> processGeneration;
    std::optional<std::uint32_t> ownerProcessID;
    std::optional<std::uint32_t> ownerProcessGeneration;
    std::optional<std::string> networkID;

    // Every member is tied, so equality covers all seven of them.
    auto fields() const {
        return std::tie(hostname, scope, processID, processGeneration, ownerProcessID, ownerProcessGeneration,
                        networkID);
    }
    friend bool operator==(const TrafficConnectionContext& a, const TrafficConnectionContext& b) {
        return sameFields(a, b);
    }
};

} // namespace halvern

namespace halvern::json {

template <>
struct Coding<TrafficConnectionContext> : RecordCoding<TrafficConnectionContext> {
    static constexpr auto fields =
        json::fields(optional("hostname", &TrafficConnectionContext::hostname),
                     required("scope", &TrafficConnectionContext::scope),
                     optional("processID", &TrafficConnectionContext::processID),
                     optional("processGeneration", &TrafficConnectionContext::processGeneration),
                     optional("ownerProcessID", &TrafficConnectionContext::ownerProcessID),
                     optional("ownerProcessGeneration", &TrafficConnectionContext::ownerProcessGeneration),
                     optional("networkID", &TrafficConnectionContext::networkID));
};

} // namespace halvern::json
