#pragma once

#include "foundation/Uuid.h"
#include "platform/codesign/ExecutableFile.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::netfilter {

// Which way a flow's connection was opened, or any.
enum class TrafficDirection { any = 0, inbound = 1, outbound = 2 };

enum class SocketProtocol { tcp, udp };

std::string_view toText(TrafficDirection direction);
std::optional<TrafficDirection> trafficDirectionFromText(std::string_view text);
std::string_view toText(SocketProtocol protocol);
std::optional<SocketProtocol> socketProtocolFromText(std::string_view text);

// A network endpoint as the system names it: a host (usually a numeric address) and a port, both as text.
struct HostEndpoint {
    std::string hostname;
    std::string port;
};

// A flow the system hands to the filter. Flows never change once made; the system owns them and a
// provider holds them only while it has use for them.
struct Flow {
    Uuid identifier;
    // The audit token of the application responsible for the flow, and that of the process that opened it;
    // as raw bytes, which need not be 32 long.
    std::optional<std::vector<std::uint8_t>> sourceAppAuditToken;
    std::optional<std::vector<std::uint8_t>> sourceProcessAuditToken;
    // The file the process that opened the flow ran as it acted, when the system saw it: the token names that
    // file by inode number alone.
    std::optional<codesign::ExecutableFile> sourceProcessExecutable;
    TrafficDirection direction = TrafficDirection::outbound;

    virtual ~Flow() = default;
};

// A flow of a socket, with its endpoints.
struct SocketFlow : Flow {
    std::optional<HostEndpoint> remoteEndpoint;
    std::optional<HostEndpoint> localEndpoint;
    // The name the application asked for, when the system knows it.
    std::optional<std::string> remoteHostname;
    SocketProtocol socketProtocol = SocketProtocol::tcp;
};

using FlowRef = std::shared_ptr<const Flow>;

// The socket flow behind a flow, or null.
inline const SocketFlow* asSocketFlow(const FlowRef& flow) {
    return dynamic_cast<const SocketFlow*>(flow.get());
}

} // namespace halvern::netfilter
