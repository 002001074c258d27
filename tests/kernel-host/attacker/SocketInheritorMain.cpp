// A program that shares a receiving socket with a child of another program, run as nobody by the
// inherited-socket tests; copies of it are signed as an allowed and a blocked application. Each mode prints
// what happened.
//
//   left-open udp|tcp PORT SECONDS CHILD [ARGUMENT...]
//       Makes a socket on 127.0.0.1:PORT (UDP, or a TCP listener), starts CHILD with it left open, says
//       "ready" once the child runs CHILD, then reads datagrams (accepts connections) itself for SECONDS:
//       "got N" for each, "received N" at the end.
//   lender udp|tcp PORT CHILD [ARGUMENT...]
//       Makes the socket, says "bound" and reads (accepts) from it, "got N" for each. On "lend" it starts
//       CHILD with the socket left open (its descriptor the last argument), stops reading and says "lent"
//       once the child runs CHILD; on "return" it ends the child, says "returned" and reads again; it ends
//       with its input.
//   reader udp|tcp DESCRIPTOR
//       Reads datagrams (accepts connections) from the descriptor it was left, "child got N" for each.
//
// Every child it starts ends with it.
#include "tests/kernel-host/attacker/ReceivingSockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using halvern::testing::end;
using halvern::testing::receivingSocket;
using halvern::testing::say;
using halvern::testing::start;
using halvern::testing::takeOne;

int leftOpen(bool datagrams, int port, int seconds, const std::vector<std::string>& command) {
    const int fd = receivingSocket(datagrams, port);
    const pid_t child = start(command, {fd});
    say("ready");
    int received = 0;
    const std::time_t until = std::time(nullptr) + seconds;
    while (std::time(nullptr) < until) {
        if (takeOne(fd, datagrams, 100)) {
            say("got " + std::to_string(++received));
        }
    }
    say("received " + std::to_string(received));
    end(child);
    return 0;
}

int lender(bool datagrams, int port, const std::vector<std::string>& command) {
    const int fd = receivingSocket(datagrams, port);
    halvern::testing::lendOnRequest(fd, datagrams, [&] {
        std::vector<std::string> lent = command;
        lent.push_back(std::to_string(fd));
        return start(lent, {fd});
    });
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto text = [&](std::size_t index) {
        return index < arguments.size() ? arguments[index] : std::string();
    };
    const auto number = [&](std::size_t index) { return std::atoi(text(index).c_str()); };
    const std::string mode = text(0);
    const bool datagrams = text(1) == "udp";
    if (mode == "left-open" && arguments.size() >= 5) {
        return leftOpen(datagrams, number(2), number(3), {arguments.begin() + 4, arguments.end()});
    }
    if (mode == "lender" && arguments.size() >= 4) {
        return lender(datagrams, number(2), {arguments.begin() + 3, arguments.end()});
    }
    if (mode == "reader") {
        halvern::testing::readForever(number(2), datagrams, "child ");
    }
    std::fprintf(stderr, "usage: %s left-open|lender|reader udp|tcp ...\n", argv[0]);
    return 2;
}
