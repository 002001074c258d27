#pragma once

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/uio.h>

namespace halvern::testing {

// Sends `text` on an IPv4 datagram socket to `target` from the local address `source`, picked for this datagram
// alone (IP_PKTINFO); what sendmsg returned.
inline ssize_t sendFromSource(int fd, std::string_view text, const sockaddr* target, socklen_t length,
                              const char* source) {
    iovec data{const_cast<char*>(text.data()), text.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(target);
    message.msg_namelen = length;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    ::inet_pton(AF_INET, source, &info.ipi_spec_dst);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    return ::sendmsg(fd, &message, 0);
}

} // namespace halvern::testing
