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

// Ends a connection that its listener refused, on the calling thread when the connection's queue is idle
// (as it is for a new connection), so that refusing takes no thread of its own.
void endRefusedConnection(const std::shared_ptr<Connection>& connection);

} // namespace halvern::xpc::detail
