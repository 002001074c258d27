#pragma once

#include "platform/defaults/Defaults.h"
#include "platform/defaults/GroupDefaultsProtocol.h"

#include <optional>
#include <string>
#include <vector>

namespace halvern::defaults {

// Changes the group suite through the group-suite service: each call is one exchange on a fresh connection,
// waited for at most `timeout` seconds on the calling thread (so not to be called on a queue that must stay
// responsive). A service that does not satisfy `hostRequirement` is never talked to. Every call answers
// false when nothing was stored: the service refused or was not reached in time.
class GroupDefaultsClient {
public:
    explicit GroupDefaultsClient(std::string hostRequirement = groupDefaultsHostRequirement(),
                                 double timeout = defaultTimeout);

    bool set(const std::string& key, const Value& value) const;
    bool remove(const std::string& key) const;
    // Stores `value` only while the key holds `expected` (absent: nothing readable).
    bool replace(const std::string& key, const std::optional<Value>& expected, const Value& value) const;

    // Longer than the service's own wait for a busy database.
    static constexpr double defaultTimeout = 10;

private:
    bool call(const char* selector, std::vector<xpc::Value> arguments) const;

    const std::string hostRequirement;
    const double timeout;
};

} // namespace halvern::defaults
