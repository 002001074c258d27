#pragma once

#include "platform/netfilter/kernel/DnsNameCache.h"

#include <cstdint>
#include <memory>
#include <string>

struct nflog_handle;
struct nflog_g_handle;
struct nfgenmsg;
struct nflog_data;

namespace halvern::netfilter::kernel {

// The reader of the log group that the host's rules copy DNS answers to (libnetfilter_log). Each answer
// that parses goes into the name cache; anything else is counted and ignored. Used by one thread.
class DnsAnswerLog {
public:
    static std::unique_ptr<DnsAnswerLog> open(std::uint16_t group, DnsNameCache& cache, std::string& error);
    ~DnsAnswerLog();
    DnsAnswerLog(const DnsAnswerLog&) = delete;
    DnsAnswerLog& operator=(const DnsAnswerLog&) = delete;

    int fd() const;
    // Reads what is waiting without blocking.
    void receive();

    std::uint64_t answerCount() const { return answers; }
    std::uint64_t ignoredCount() const { return ignored; }

private:
    explicit DnsAnswerLog(DnsNameCache& cache) : cache(cache) {}
    static int callback(nflog_g_handle*, nfgenmsg*, nflog_data* data, void* context);

    DnsNameCache& cache;
    nflog_handle* handle = nullptr;
    nflog_g_handle* group = nullptr;
    std::uint64_t answers = 0;
    std::uint64_t ignored = 0;
};

} // namespace halvern::netfilter::kernel
