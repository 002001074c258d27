#pragma once

#include <sys/un.h>

// A set-group-ID program's connections to its services, made while it holds its program's group. The kernel keeps
// the effective group of the thread that connects a socket from that moment (SO_PEERCRED), so a service can tell a
// connection the program made from one its starter made before the exec, or any other process made: only the
// program holds its group. Linux credentials belong to each thread, and a thread started gets those of the thread
// that starts it; so the program keeps its group on one thread of its own, which makes every client connection of
// the process (and listens where those who connect must learn the group), and gives it up on every other thread
// (libdbus takes a thread whose groups differ for one of a setuid program, and would ignore the session bus it is
// given).
namespace halvern::xpc {

// Starts the connecting thread, which keeps the group the process was started with, then gives the group up on the
// calling thread (its effective, saved and file-system groups become its real one) and on no other; every thread
// started from then on, but by the connecting thread (which starts none), is without it. Checks that every thread
// of the process but the connecting one is without it. The caller must be the process's only thread: a thread
// started before would keep the group. Does nothing in a process whose groups do not differ (a program that is
// not set-group-ID), whose connections are made on the thread that asks. False when the group could not be given
// up or another thread keeps it.
bool keepProgramGroupForConnections();

// A new listening stream socket (close-on-exec, its file for its owner alone) bound to `address`, made as
// connectStream makes its connections: whoever connects to it learns the program's group from it (SO_PEERCRED
// gives the effective group of the thread that listened). -1 when it cannot be made (errno says why).
int listenStream(const sockaddr_un& address);

namespace detail {

// A new non-blocking stream socket (close-on-exec, stamping what arrives with its writer) connected to `address`,
// made on the connecting thread when the process keeps one (waiting a bounded time for it), else on the calling
// thread; -1 when it cannot be connected at once (errno says why).
int connectStream(const sockaddr_un& address);

} // namespace detail
} // namespace halvern::xpc
