#pragma once

#include "platform/xpc/Connection.h"
#include "platform/xpc/Link.h"

#include <memory>
#include <string>

namespace halvern::xpc::detail {

// The connection of a listener to a peer that has just connected. It reads nothing until it is resumed and
// its peer has passed the requirement.
std::shared_ptr<Connection> makeAcceptedConnection(const std::string& serviceName,
                                                   std::shared_ptr<Link> link);

} // namespace halvern::xpc::detail
