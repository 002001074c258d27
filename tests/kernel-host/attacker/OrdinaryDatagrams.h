#pragma once

#include <string_view>
#include <vector>

// The ways ordinary programs send and receive datagrams that the kernel host must let an allowed program use:
// a socket bound to an interface, a socket connected by one process and first sent on by another, a source
// address picked for one datagram, a datagram to another destination than the connected one, a sender that
// exits at once, a new receiver, a ping socket's echoes back to back. `arguments` begins with the mode; the
// exit status, or -1 when the mode is not one of these.
int ordinaryDatagrams(const std::vector<std::string_view>& arguments, char** argv);
