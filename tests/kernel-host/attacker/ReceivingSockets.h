#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// What the programs that hold and lend receiving sockets share: their lines out, the socket, its reading, and
// the children they start.
namespace halvern::testing {

// Prints the line at once, for the test reading it.
void say(const std::string& line);
// Says "cannot WHAT ERRNO" and exits with 2.
[[noreturn]] void fail(const std::string& what);

// A UDP socket bound to, or a TCP socket listening on, 127.0.0.1:port, left open across exec.
int receivingSocket(bool datagrams, int port);
// One datagram read, or one connection accepted (and closed): whether one came within `milliseconds`.
bool takeOne(int fd, bool datagrams, int milliseconds);
// Reads (accepts) from the descriptor for ten minutes, "<prefix>got N" for each, and exits.
[[noreturn]] void readForever(int fd, bool datagrams, const std::string& prefix);
// Says "bound" and reads (accepts) from `fd`, "got N" for each, until its standard input ends. On a line
// "lend" it stops reading, has `lend` start the child that holds the socket and says "lent"; on "return" it
// ends the child, says "returned" and reads again.
void lendOnRequest(int fd, bool datagrams, const std::function<pid_t()>& lend);

// The file a process runs, as /proc names it.
std::string programOf(pid_t process);
// Starts the program with `keep` left open (every other descriptor but the standard streams closes), ended
// with this process; returns once it runs the program, with a pipe of its standard output when `output` is
// asked for.
pid_t start(const std::vector<std::string>& command, const std::vector<int>& keep, int* output = nullptr);
void end(pid_t child);

} // namespace halvern::testing
