#pragma once

#include "platform/xpc/PeerProcess.h"

#include <string>

namespace halvern::xpc::detail {

// Whether a client may trust a service whose process it may not inspect (an unprivileged client and a
// daemon running as root): the peer runs as root, the service's socket lies where only root can have made
// it (see codesign::statOfRootProtectedPath), and the program that the launch description serving that
// service names, itself root-protected as is its description, is valid code that satisfies the
// requirement.
bool trustsRootService(const std::string& serviceName, const PeerProcess& peer,
                       const std::string& requirement);

} // namespace halvern::xpc::detail
