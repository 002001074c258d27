#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

struct nflog_handle;
struct nflog_g_handle;
struct nfgenmsg;
struct nflog_data;

namespace halvern::netfilter::kernel {

// The reader of one netfilter log group (libnetfilter_log): copies of packets the rules log, handed over at
// once (they are copies: the packets themselves went on). When the reader falls behind, the kernel drops
// copies: it says so once per run of losses, and counts each. Used by one thread.
class PacketLog {
public:
    // The packet, and the user owning the socket it left from, when the kernel names one.
    using Handler = std::function<void(std::span<const std::uint8_t> packet, std::optional<std::uint32_t> user)>;

    static std::unique_ptr<PacketLog> open(std::uint16_t group, Handler handler, std::string& error);
    ~PacketLog();
    PacketLog(const PacketLog&) = delete;
    PacketLog& operator=(const PacketLog&) = delete;

    int fd() const;
    // Reads what is waiting without blocking. True when the kernel said it dropped copies since the last
    // read.
    bool receive();
    // Copies the kernel dropped because this reader fell behind.
    std::uint64_t lostCount() const;

private:
    explicit PacketLog(Handler handler) : handler(std::move(handler)) {}
    static int callback(nflog_g_handle*, nfgenmsg*, nflog_data* data, void* context);

    Handler handler;
    nflog_handle* handle = nullptr;
    nflog_g_handle* group = nullptr;
    // What one read takes: the log's own, rather than each thread's, whose every thread would carry it.
    std::unique_ptr<char[]> buffer;
};

} // namespace halvern::netfilter::kernel
