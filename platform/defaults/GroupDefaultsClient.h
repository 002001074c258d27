#pragma once

#include "platform/defaults/Defaults.h"
#include "platform/defaults/GroupDefaultsProtocol.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace halvern::defaults {

// Changes the group suite through the group-suite service (or, given its name, the caller's standard defaults
// through the standard-defaults service, which answers the same calls): each call is one exchange on a fresh
// connection, waited for at most `timeout` seconds on the calling thread (so not to be called on a queue that
// must stay responsive); an exchange the service did not answer is tried again on a new connection while time
// remains. A service that does not satisfy `hostRequirement` is never talked to. Every call answers false when
// nothing was stored: the service refused or was not reached in time.
class GroupDefaultsClient {
public:
    explicit GroupDefaultsClient(std::string hostRequirement = groupDefaultsHostRequirement(),
                                 double timeout = defaultTimeout,
                                 std::string serviceName = groupDefaultsServiceName);

    bool set(const std::string& key, const Value& value) const;
    bool remove(const std::string& key) const;
    // Stores `value` only while the key holds `expected` (absent: nothing readable).
    bool replace(const std::string& key, const std::optional<Value>& expected, const Value& value) const;

    // Standard-defaults service only: makes the caller's protected standard defaults from `values` unless
    // they exist; true when they exist afterwards.
    bool protectStandard(const Dictionary& values) const;

    // Longer than the service's own wait for a busy database.
    static constexpr double defaultTimeout = 10;
    // The app changes its standard defaults on the GUI thread: no reader can lock the service's database,
    // so 3 s covers its answer and a busy or restarting helper, and bounds the stall.
    static constexpr double standardTimeout = 3;

private:
    bool call(const char* selector, std::vector<xpc::Value> arguments) const;
    // One exchange on a fresh connection: the service's answer, or nothing when it gave none in time.
    std::optional<bool> exchange(const char* selector, std::vector<xpc::Value> arguments,
                                 std::chrono::steady_clock::duration patience) const;

    const std::string hostRequirement;
    const double timeout;
    const std::string serviceName;
};

} // namespace halvern::defaults
