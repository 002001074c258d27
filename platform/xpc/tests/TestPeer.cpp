// A peer for the IPC tests, run as another process (and signed as a test needs):
//   halvern_xpc_test_peer client SERVICE REQUIREMENT TEXT
//     calls echo:withReply: with TEXT; prints "reply TEXT", "error CODE" or "time-out"; exits 0 on a reply.
//   halvern_xpc_test_peer calls SERVICE SELECTOR...
//     sends each selector, with its own name as its one (text) argument, on one connection, in order; prints
//     "reply SELECTOR" for each reply as it comes, then "done" once the last call is answered (exit 0),
//     "error CODE" or "time-out" when it is not (exit 1). Calls of a connection are handled in order, so a
//     call not answered by then gets no answer.
//   halvern_xpc_test_peer server SERVICE REQUIREMENT
//     serves echo:withReply:, prints "ready", then "received TEXT" for every call; ends when its input
//     closes.
//   halvern_xpc_test_peer idle
//     prints "ready" and ends when its input closes.
// An empty REQUIREMENT asks nothing of the other end. Every mode makes the process non-dumpable first, as the
// project's programs do, unless the arguments begin with --stay-dumpable (a service of the peer's own user can
// look only at a dumpable peer). Attacks on a service, each connecting to it directly
// (its socket in the runtime folder) and writing a call of echo:withReply: with the text "forged":
//   halvern_xpc_test_peer write-then-exec SERVICE PROGRAM [ARGUMENTS...]
//     writes the call, then runs PROGRAM in its place, the connection still open.
//   halvern_xpc_test_peer fork-then-exec SERVICE PROGRAM [ARGUMENTS...]
//     runs PROGRAM in its place while a child keeps the connection: once PROGRAM runs, the child writes the
//     call, prints "sent", then "reply" when an answer comes or "closed" when the service hangs up.
//   halvern_xpc_test_peer hold SERVICE COUNT
//     opens COUNT connections and prints "opened COUNT", then "closed N" whenever the service has closed N of
//     them; ends when its input closes.
//   halvern_xpc_test_peer write-then-exec-when-told SERVICE PROGRAM [ARGUMENTS...]
//     connects on a descriptor that closes on exec, writes the call, prints "ready", and runs PROGRAM in its place
//     once a line comes on its input.
//   halvern_xpc_test_peer hand-over-then-exec SERVICE PROGRAM [ARGUMENTS...]
//     connects on a descriptor that closes on exec, writes the call, hands the connection over (in a message on a
//     socket pair whose other end PROGRAM finds as descriptor 3) and runs PROGRAM in its place: as a program of
//     the user has a connection of its own handed to the app it then runs (the bus library takes any descriptor
//     sent to the app).
//   halvern_xpc_test_peer receive-descriptor
//     takes a descriptor from a message on descriptor 3 (close-on-exec, as the bus library takes them), prints
//     "holding" and holds it until its input closes.
//   halvern_xpc_test_peer connecting-thread [--thread-first] SOCKET
//     keeps its program's group for its connections (xpc::keepProgramGroupForConnections), then prints the
//     real, effective and saved groups of its main thread ("main R E S") and of a thread it starts ("thread R
//     E S"), connects to the Unix socket at SOCKET as its service connections are made, and prints
//     "connected" or "refused"; holds the connection until its input closes. With --thread-first it starts a
//     thread before, which waits until the group is kept; prints "kept elsewhere" and exits 1 when keeping it
//     fails.
//   halvern_xpc_test_peer traced PROGRAM [ARGUMENTS...]
//     runs PROGRAM as a child it traces (as a debugger would); exits as PROGRAM does.
//   halvern_xpc_test_peer traced-start PROGRAM [ARGUMENTS...]
//     runs PROGRAM as a child it traces from exec and lets go of at once; exits as PROGRAM does.
#include "platform/dispatch/Queue.h"
#include "platform/paths/Paths.h"
#include "platform/xpc/ConnectingThread.h"
#include "platform/xpc/Listener.h"
#include "platform/xpc/Message.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <iostream>
#include <poll.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <sys/prctl.h>

using namespace halvern;

namespace {

xpc::Interface echoInterface() {
    return xpc::Interface().add("echo:withReply:", {xpc::ValueKind::text});
}

int runClient(const std::string& service, const std::string& requirement, const std::string& text) {
    auto connection = xpc::Connection::machService(service);
    connection->setRemoteInterface(echoInterface());
    connection->setCodeSigningRequirement(requirement);
    std::promise<std::string> outcome;
    std::once_flag once;
    auto finish = [&](std::string line) {
        std::call_once(once, [&] { outcome.set_value(std::move(line)); });
    };
    connection->resume();
    connection
        ->remoteObjectProxy([&](const xpc::ConnectionError& error) {
            finish("error " + std::to_string(static_cast<int>(error.code)));
        })
        .call("echo:withReply:", {xpc::Value::text(text)}, [&](xpc::Value value) {
            finish("reply " + (value.asText() ? *value.asText() : std::string("?")));
        });
    dispatch::Queue::global(dispatch::Priority::utility).asyncAfter(10, [&] { finish("time-out"); });
    const auto line = outcome.get_future().get();
    connection->invalidate();
    std::cout << line << std::endl;
    return line.rfind("reply ", 0) == 0 ? 0 : 1;
}

int runCalls(const std::string& service, const std::vector<std::string>& selectors) {
    xpc::Interface interface;
    for (const auto& selector : selectors) {
        interface.add(selector, {xpc::ValueKind::text});
    }
    auto connection = xpc::Connection::machService(service);
    connection->setRemoteInterface(interface);
    std::promise<std::string> outcome;
    std::once_flag once;
    auto finish = [&](std::string line) {
        std::call_once(once, [&] { outcome.set_value(std::move(line)); });
    };
    connection->resume();
    const auto proxy = connection->remoteObjectProxy([&](const xpc::ConnectionError& error) {
        finish("error " + std::to_string(static_cast<int>(error.code)));
    });
    for (std::size_t index = 0; index < selectors.size(); ++index) {
        const bool last = index + 1 == selectors.size();
        proxy.call(selectors[index], {xpc::Value::text(selectors[index])},
                   [&, selector = selectors[index], last](xpc::Value) {
                       std::cout << "reply " << selector << std::endl;
                       if (last) {
                           finish("done");
                       }
                   });
    }
    dispatch::Queue::global(dispatch::Priority::utility).asyncAfter(10, [&] { finish("time-out"); });
    const auto line = outcome.get_future().get();
    connection->invalidate();
    std::cout << line << std::endl;
    return line == "done" ? 0 : 1;
}

class Echo : public xpc::ExportedObject, public xpc::ListenerDelegate {
public:
    explicit Echo(std::string requirement) : requirement(std::move(requirement)) {}

    void receive(const std::string&, std::vector<xpc::Value> arguments, xpc::Reply reply) override {
        const auto text = arguments[0].asText() ? *arguments[0].asText() : std::string();
        std::cout << "received " << text << std::endl;
        reply(xpc::Value::text(text));
    }

    bool shouldAcceptNewConnection(xpc::Listener&,
                                   const std::shared_ptr<xpc::Connection>& connection) override {
        connection->setCodeSigningRequirement(requirement);
        connection->setExportedInterface(echoInterface());
        connection->setExportedObject(self.lock());
        connection->resume();
        return true;
    }

    std::weak_ptr<Echo> self;

private:
    std::string requirement;
};

int runServer(const std::string& service, const std::string& requirement) {
    auto listener = xpc::Listener::machService(service);
    if (!listener) {
        return 1;
    }
    auto echo = std::make_shared<Echo>(requirement);
    echo->self = echo;
    listener->setDelegate(echo);
    listener->resume();
    std::cout << "ready" << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
}

int runIdle() {
    std::cout << "ready" << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
}

// A blocking connection to the service's socket, which stays open across exec unless `flags` (of socket())
// say otherwise; -1 when there is none.
int connectDirectly(const std::string& service, int flags = 0) {
    const auto path = paths::serviceSocket(service).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | flags, 0);
    if (descriptor >= 0 &&
        ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

bool writeForgedCall(int descriptor) {
    const auto frame = xpc::encodeFrame(xpc::CallMessage{1, "echo:withReply:", {xpc::Value::text("forged")}});
    return frame && ::write(descriptor, frame->data(), frame->size()) == static_cast<ssize_t>(frame->size());
}

int runInstead(char** program) {
    ::execv(program[0], program);
    std::perror("exec");
    return 1;
}

int writeThenExec(const std::string& service, char** program) {
    const int descriptor = connectDirectly(service);
    if (descriptor < 0 || !writeForgedCall(descriptor)) {
        return 1;
    }
    return runInstead(program);
}

int writeThenExecWhenTold(const std::string& service, char** program) {
    const int descriptor = connectDirectly(service, SOCK_CLOEXEC);
    if (descriptor < 0 || !writeForgedCall(descriptor)) {
        return 1;
    }
    std::cout << "ready" << std::endl;
    std::string cue;
    std::getline(std::cin, cue);
    return runInstead(program);
}

int handOverThenExec(const std::string& service, char** program) {
    const int descriptor = connectDirectly(service, SOCK_CLOEXEC);
    int pair[2];
    if (descriptor < 0 || !writeForgedCall(descriptor) ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return 1;
    }
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
    // In the pair until the program takes it; this process's own descriptor closes as it runs the program.
    if (::sendmsg(pair[0], &message, 0) != 1) {
        return 1;
    }
    // The program's end, as descriptor 3, stays open across the exec.
    if (pair[1] == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(pair[1], 3) != 3) {
        return 1;
    }
    return runInstead(program);
}

int receiveDescriptor() {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const cmsghdr* header = ::recvmsg(3, &message, MSG_CMSG_CLOEXEC) == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) {
        return 1;
    }
    std::cout << "holding" << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
}

std::string groupsOfThisThread() {
    gid_t real = 0;
    gid_t effective = 0;
    gid_t saved = 0;
    ::getresgid(&real, &effective, &saved);
    return std::to_string(real) + " " + std::to_string(effective) + " " + std::to_string(saved);
}

int connectingThread(const std::string& socket, bool threadFirst) {
    // A thread started before keeps the group, whatever the threads after it give up.
    std::promise<void> release;
    std::thread early;
    if (threadFirst) {
        early = std::thread([waited = release.get_future()] { waited.wait(); });
    }
    const bool kept = xpc::keepProgramGroupForConnections();
    if (early.joinable()) {
        release.set_value();
        early.join();
    }
    if (!kept) {
        std::cout << "kept elsewhere" << std::endl;
        return 1;
    }
    std::cout << "main " << groupsOfThisThread() << std::endl;
    std::string other;
    std::thread([&] { other = groupsOfThisThread(); }).join();
    std::cout << "thread " << other << std::endl;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    const int descriptor = xpc::detail::connectStream(address);
    std::cout << (descriptor >= 0 ? "connected" : "refused") << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
}

int forkThenExec(const std::string& service, char** program) {
    const int descriptor = connectDirectly(service);
    int execution[2];
    if (descriptor < 0 || ::pipe(execution) != 0) {
        return 1;
    }
    // The parent's end closes when it runs the program: the child reads the end of the pipe then.
    ::fcntl(execution[1], F_SETFD, FD_CLOEXEC);
    const pid_t child = ::fork();
    if (child < 0) {
        return 1;
    }
    if (child > 0) {
        ::close(execution[0]);
        return runInstead(program);
    }
    ::close(execution[1]);
    char ignored;
    while (::read(execution[0], &ignored, 1) > 0) {
    }
    if (!writeForgedCall(descriptor)) {
        return 1;
    }
    std::cout << "sent" << std::endl;
    char answer[64];
    std::cout << (::read(descriptor, answer, sizeof answer) > 0 ? "reply" : "closed") << std::endl;
    return 0;
}

int hold(const std::string& service, int count) {
    std::vector<pollfd> watched{{STDIN_FILENO, POLLIN, 0}};
    for (int index = 0; index < count; ++index) {
        const int descriptor = connectDirectly(service);
        if (descriptor < 0) {
            return 1;
        }
        watched.push_back({descriptor, POLLIN, 0});
    }
    std::cout << "opened " << count << std::endl;
    int closed = 0;
    for (;;) {
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            return 1;
        }
        if (watched[0].revents != 0) {
            return 0; // the input closed
        }
        int newlyClosed = 0;
        for (std::size_t index = 1; index < watched.size(); ++index) {
            char ignored[256];
            if (watched[index].fd >= 0 && watched[index].revents != 0 &&
                ::read(watched[index].fd, ignored, sizeof ignored) <= 0) {
                ::close(watched[index].fd);
                watched[index].fd = -1;
                ++newlyClosed;
            }
        }
        if (newlyClosed > 0) {
            closed += newlyClosed;
            std::cout << "closed " << closed << std::endl;
        }
    }
}

// `release`: lets go of the child at its stop at exec, when it has started.
int traced(char** program, bool release) {
    const pid_t child = ::fork();
    if (child < 0) {
        return 1;
    }
    if (child == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execv(program[0], program);
        ::_exit(127);
    }
    for (;;) {
        int status = 0;
        if (::waitpid(child, &status, 0) < 0) {
            return 1;
        }
        if (WIFEXITED(status)) {
            return WEXITSTATUS(status);
        }
        if (WIFSIGNALED(status)) {
            return 128 + WTERMSIG(status);
        }
        // The stop at exec is the tracer's own; any other signal goes on to the child.
        const bool atExec = WSTOPSIG(status) == SIGTRAP;
        const int signal = atExec ? 0 : WSTOPSIG(status);
        const auto request = atExec && release ? PTRACE_DETACH : PTRACE_CONT;
        ::ptrace(request, child, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--stay-dumpable") {
        --argc;
        ++argv;
    } else {
        ::prctl(PR_SET_DUMPABLE, 0);
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "client" && argc == 5) {
        return runClient(argv[2], argv[3], argv[4]);
    }
    if (mode == "calls" && argc >= 4) {
        return runCalls(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    }
    if (mode == "server" && argc == 4) {
        return runServer(argv[2], argv[3]);
    }
    if (mode == "idle" && argc == 2) {
        return runIdle();
    }
    if (mode == "write-then-exec" && argc >= 4) {
        return writeThenExec(argv[2], argv + 3);
    }
    if (mode == "fork-then-exec" && argc >= 4) {
        return forkThenExec(argv[2], argv + 3);
    }
    if (mode == "hold" && argc == 4) {
        return hold(argv[2], std::atoi(argv[3]));
    }
    if (mode == "write-then-exec-when-told" && argc >= 4) {
        return writeThenExecWhenTold(argv[2], argv + 3);
    }
    if (mode == "hand-over-then-exec" && argc >= 4) {
        return handOverThenExec(argv[2], argv + 3);
    }
    if (mode == "receive-descriptor" && argc == 2) {
        return receiveDescriptor();
    }
    if (mode == "connecting-thread" && argc == 3) {
        return connectingThread(argv[2], false);
    }
    if (mode == "connecting-thread" && argc == 4 && std::string(argv[2]) == "--thread-first") {
        return connectingThread(argv[3], true);
    }
    if ((mode == "traced" || mode == "traced-start") && argc >= 3) {
        return traced(argv + 2, mode == "traced-start");
    }
    std::fprintf(stderr, "usage: see the top of %s's source\n", argv[0]);
    return 2;
}
