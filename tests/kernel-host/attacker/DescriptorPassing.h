#pragma once

#include <cstring>
#include <string_view>
#include <sys/socket.h>
#include <sys/uio.h>

namespace halvern::testing {

// Sends `text` over the Unix socket `channel` with the descriptor `fd` attached (SCM_RIGHTS); whether all of it
// went.
inline bool sendWithDescriptor(int channel, std::string_view text, int fd) {
    iovec data{const_cast<char*>(text.data()), text.size()};
    alignas(cmsghdr) char ancillary[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = ancillary;
    message.msg_controllen = sizeof ancillary;
    auto* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof fd);
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return ::sendmsg(channel, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

} // namespace halvern::testing
