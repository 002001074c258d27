#pragma once

#include "shared/ownership/ApplicationOwner.h"
#include "shared/ownership/TextHash.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The built-in catalogue that files platform daemons, agents and a few outside helpers under a
// named service group or the application they serve, and two small pure operations of flow
// identity. Everything here is safe to call from any thread.
namespace halvern {

using SystemServiceOwnerTable = TextMap<std::string>;

// The group or parent identifier for a signing identifier, or nothing when the catalogue does not
// know it. The owner matters for one identifier only. The view refers to constant data that lives
// as long as the process.
std::optional<std::string_view>
systemServiceOwner(std::string_view signingIdentifier,
                   const std::optional<ApplicationOwner>& owner = std::nullopt);

// The table consulted first: signing identifier to group or parent identifier. Built once on
// first use, read-only afterwards.
const SystemServiceOwnerTable& systemServiceOwnerPairs();

// One entry of the fixed list consulted after the pairs.
struct SystemServiceListEntry {
    std::string_view signingIdentifier;
    std::string_view serviceIdentifier;
    // The entry holds only when no owner application is given.
    bool onlyWithoutOwner = false;
};

// The fixed list in catalogue order. Built once on first use, read-only afterwards; the views
// refer to constant data.
const std::vector<SystemServiceListEntry>& systemServiceOwnerList();

// Whether the catalogue files any signing identifier under `identifier` (a value of the pairs or
// the list).
bool isSystemServiceIdentifier(std::string_view identifier);

// The audit token that identifies a flow: the application token, else the process token, the
// first that is exactly 32 bytes long.
std::optional<std::vector<std::uint8_t>>
preferredAuditToken(const std::optional<std::vector<std::uint8_t>>& application,
                    const std::optional<std::vector<std::uint8_t>>& process);

// Whether `host` is one of the cloud service's dedicated storage endpoints.
bool isDedicatedICloudEndpoint(const std::optional<std::string>& host);

} // namespace halvern
