#pragma once

#include <string>
#include <sys/types.h>

namespace halvern::launch {

// A listening socket of a named service.
struct ServiceSocket {
    int descriptor = -1;     // non-blocking, close-on-exec; -1 on failure
    bool handedOver = false; // true when it came from systemd
    std::string error;       // why there is none

    bool isValid() const { return descriptor >= 0; }
};

// The listening socket of the service: the one systemd handed this process (LISTEN_PID, LISTEN_FDS,
// LISTEN_FDNAMES) that is bound to the service's socket path, else a new Unix stream socket bound at
// paths::serviceSocket(serviceName), with the runtime folder made (mode 0755) when missing. The socket
// has its mode (0666: anyone may connect, every peer being checked by its signature) before it listens,
// so that no one it does not admit can ever connect; a handed-over socket whose file admits more is an
// error. A stale socket file is replaced; a live one (a listener answers on it) is left alone and
// reported as an error. The caller owns the descriptor.
ServiceSocket listeningSocket(const std::string& serviceName, mode_t mode = 0666);

} // namespace halvern::launch
