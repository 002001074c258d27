#pragma once

#include "platform/netfilter/FilterHost.h"

#include <memory>
#include <string>

namespace halvern::netfilter {

// Hands the process over to the system as a content-filter extension with this identifier: a filter host
// that runs the factory's provider while the saved filter configuration enables it, and serves the control
// socket through which a driver brings flows and reports. Returns false, having logged why, when the
// control socket cannot be had. The caller then parks its main thread (dispatch::dispatchMain()).
bool startSystemExtensionMode(const std::string& identifier, FilterHost::ProviderFactory factory);

} // namespace halvern::netfilter
