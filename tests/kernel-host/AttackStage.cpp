#include "tests/kernel-host/AttackStage.h"

#include "tests/end-to-end/support/Attacker.h"
#include "tests/end-to-end/support/Programs.h"
#include "tests/kernel-host/KernelHost.h"
#include "tests/kernel-host/attacker/DescriptorPassing.h"
#include "tests/support/Eventually.h"
#include "tests/support/LeftoverProcesses.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace halvern::testing::search {
namespace {

// How long what must arrive may take, after the sequence: the host's own bounds are a fraction of this, on a
// busy machine too.
constexpr double drainPatience = 15;

// "ADDRESS:PORT" as the actor writes it.
std::optional<Endpoint> parseEndpoint(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size()) {
        return std::nullopt;
    }
    return Endpoint{text.substr(0, colon), std::atoi(text.c_str() + colon + 1)};
}

bool isIPv4(const std::string& address) {
    in_addr parsed{};
    return ::inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

bool isAnyAddress(const std::string& address) {
    return address == "0.0.0.0" || address == "::";
}

int protocolNumber(const std::string& kind, const std::string& domain) {
    if (kind == "tcp") {
        return IPPROTO_TCP;
    }
    if (kind == "ping") {
        return domain == "4" ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
    }
    return IPPROTO_UDP;
}

std::string tupleProtocol(const std::string& kind) {
    return kind == "ping" ? "icmp" : kind;
}

bool readable(int fd, int milliseconds) {
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, milliseconds) > 0;
}

int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// A line read from `channel` within `seconds` (`pending`: what was read beyond the last line).
std::optional<std::string> readLine(int channel, std::string& pending, double seconds) {
    const double deadline = now() + seconds;
    for (;;) {
        if (const auto end = pending.find('\n'); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        const double left = deadline - now();
        if (left <= 0 || !readable(channel, static_cast<int>(left * 1000) + 1)) {
            return std::nullopt;
        }
        char buffer[4096];
        const ssize_t n = ::read(channel, buffer, sizeof buffer);
        if (n <= 0) {
            return std::nullopt;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace

namespace {

// A process of the search the test talks to.
struct Actor {
    int process = -1; // its record
    std::string name;
    Program program = Program::allowed;
    int channel = -1;
    int pidfd = -1;
    pid_t pid = 0;
    std::string pending;
    bool alive = true;
    bool elsewhere = false; // in a network namespace of its own
    std::set<int> sockets;
    std::set<int> ringed; // sockets in its io_uring ring (which a forked child shares, and an exec closes)
    std::set<int> closed; // of those, the ones whose descriptor it closed: it holds them in the ring alone
    std::map<int, int> requests; // sockets it has reads in flight on, and how many (an exec ends them)
    std::set<int> requestOnly;   // of those, the ones whose descriptor it closed: held by its requests alone
    std::unique_ptr<Attacker> started; // a spawner, which the test started
};

} // namespace

// Starts the actors of a user: a process of the allowed program that spawns them on request, kept from one
// sequence to the next (a fork of the test's own process, under the sanitizers, costs far more).
struct Stage::Spawner {
    Actor actor;
};

Stage::Stage(StageSettings settings)
    : settings(std::move(settings)), judged(Allowances::forHost(this->settings.senderPrograms)) {
    controlPath = (this->settings.folder / "control").string();
    ::unlink(controlPath.c_str());
    // Plays accept on it at once: one that finds the connection taken by another must not wait on it.
    control = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, controlPath.c_str(), sizeof address.sun_path - 1);
    if (::bind(control, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(controlPath.c_str(), 0666) != 0 || ::listen(control, 16) != 0) {
        throw std::runtime_error("cannot make the actors' control socket " + controlPath);
    }
    for (const auto who : {RunAs::nobody, RunAs::nobodyInTheGroup}) {
        const std::lock_guard<std::mutex> guard(spawning);
        spawnerFor(who);
    }
}

Stage::~Stage() {
    for (auto& [who, spawner] : spawners) {
        if (spawner) {
            ::close(spawner->actor.channel);
            if (spawner->actor.pidfd >= 0) {
                ::syscall(SYS_pidfd_send_signal, spawner->actor.pidfd, SIGKILL, nullptr, 0);
                ::close(spawner->actor.pidfd);
            }
            spawner->actor.started.reset();
        }
    }
    for (const auto& [name, greeting] : greeted) {
        ::close(greeting.channel);
    }
    ::close(control);
    ::unlink(controlPath.c_str());
}

// One sequence played: the actors, what they hold, and the record the judgement reads.
class Play {
public:
    Play(Stage& stage, int run) : stage(stage), run(run) {}
    ~Play() { endEverything(); }
    Play(const Play&) = delete;
    Play& operator=(const Play&) = delete;

    Stage::Outcome play(const Sequence& sequence) {
        // The first line may name the users the first actors run as.
        const bool users =
            !sequence.empty() && sequence.front().words.size() == 3 && sequence.front().words[0] == "actors";
        const auto user = [&](std::size_t which) {
            return users && sequence.front().words[which] == "desktop" ? RunAs::nobodyInTheGroup
                                                                       : RunAs::nobody;
        };
        if (!startActor("P0", Program::allowed, user(1)) || !startActor("P1", Program::blocked, user(2))) {
            outcome.transcript += "the first actors did not start\n";
            return std::move(outcome);
        }
        for (std::size_t index = users ? 1 : 0; index < sequence.size(); ++index) {
            const std::string line = sequence[index].text();
            const std::string result =
                perform(sequence[index].words, std::to_string(run) + "." + std::to_string(index));
            std::ostringstream at;
            at.precision(3);
            at << std::fixed << now() << " ";
            outcome.transcript +=
                at.str() + line + (result.empty() ? "  (passed over)" : "  -> " + result) + "\n";
            outcome.operations += result.empty() ? 0 : 1;
        }
        finish();
        return std::move(outcome);
    }

private:
    struct SocketState {
        std::set<int> holders;                // processes (records)
        std::map<int, std::size_t> holdingOf; // process → its open holding
        bool cloexec = false;
        int peer = -2; // what a connected socket sends to: -1 the test's servers, else a socket
        std::optional<std::pair<std::string, int>> connectedTo;
        double opened = 0;
    };

    SequenceRecord& record() { return outcome.record; }
    SocketRecord& socketRecord(int socket) { return record().sockets[static_cast<std::size_t>(socket)]; }

    // A line the actor wrote within `seconds`.
    std::optional<std::string> lineFrom(Actor& actor, double seconds) {
        return readLine(actor.channel, actor.pending, seconds);
    }

    bool say(Actor& actor, const std::string& line) {
        const std::string text = line + "\n";
        return ::send(actor.channel, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }

    // The actor's answer to one operation; empty when none came (it is then ended).
    std::string ask(Actor& actor, const std::string& line) {
        if (say(actor, line)) {
            if (auto answer = lineFrom(actor, programPatience)) {
                return *answer;
            }
        }
        lose(actor);
        return {};
    }

    std::optional<std::pair<int, pid_t>> accepted(const std::string& name) { return stage.accepted(name); }

    // What the actors are called on the control connections: their names in the sequence, under the run's
    // number, so that sequences played at once do not mix.
    std::string wire(const std::string& name) const { return std::to_string(run) + "." + name; }

    int addProcess(const std::string& name, Program program) {
        ProcessRecord process;
        process.name = name;
        process.programs = {{now(), program}};
        record().processes.push_back(process);
        return static_cast<int>(record().processes.size()) - 1;
    }

    // The spawner of the user's actors (under the stage's spawning lock), started again should it have ended.
    Actor* spawnerFor(RunAs who) {
        auto* spawner = stage.spawnerFor(who);
        return spawner ? &spawner->actor : nullptr;
    }

    bool startActor(const std::string& name, Program program, RunAs who = RunAs::nobody) {
        std::string reply;
        {
            const std::lock_guard<std::mutex> spawning(stage.spawning);
            Actor* spawner = spawnerFor(who);
            if (spawner == nullptr) {
                return false;
            }
            reply = ask(*spawner, "spawn " + wire(name) +
                                      (program == Program::blocked ? " blocked" : " allowed") + " posix");
        }
        const auto connection = reply.rfind("ok", 0) == 0 ? accepted(wire(name)) : std::nullopt;
        if (!connection) {
            return false;
        }
        newActor(name, program, *connection, false);
        return true;
    }

    // The actor of a process that has connected, running the program.
    Actor& newActor(const std::string& name, Program program, std::pair<int, pid_t> connection,
                    bool elsewhere) {
        auto& actor = actors[name];
        actor.name = name;
        actor.program = program;
        actor.channel = connection.first;
        actor.pidfd = pidfdOpen(connection.second);
        actor.pid = connection.second;
        actor.process = addProcess(name, program);
        actor.elsewhere = elsewhere;
        return actor;
    }

    // The process runs in a user namespace of its own from `at` on (and so do the children it starts then).
    void enteredUserNamespace(Actor& actor, double at) {
        auto& process = record().processes[static_cast<std::size_t>(actor.process)];
        if (!process.ownUserNamespace) {
            process.ownUserNamespace = at;
        }
    }

    // A child runs in its parent's user namespace.
    void inheritUserNamespace(const Actor& parent, const Actor& child, double at) {
        if (record().processes[static_cast<std::size_t>(parent.process)].ownUserNamespace) {
            record().processes[static_cast<std::size_t>(child.process)].ownUserNamespace = at;
        }
    }

    // Whether the host learns of a child's holding of what its parent holds from a census alone: without the
    // BPF programs nothing tells it of a new process but its walks over /proc.
    bool inheritedFromCensus(const Holding& parentHolding) const {
        return parentHolding.census || !stage.settings.senderPrograms;
    }

    // The actor holds the socket from `start` on; as far as the host's census of holders goes, since `since`
    // (`census`: the host learns of this holder from a census alone).
    void hold(int socket, Actor& actor, double start, double since, bool census,
              Holding::How how = Holding::How::descriptor, bool transient = false) {
        auto& state = sockets[socket];
        state.holders.insert(actor.process);
        state.holdingOf[actor.process] = socketRecord(socket).holdings.size();
        Holding holding;
        holding.process = actor.process;
        holding.program = actor.program;
        holding.start = start;
        holding.since = since;
        holding.census = census;
        holding.transient = transient;
        holding.how = how;
        socketRecord(socket).holdings.push_back(holding);
        actor.sockets.insert(socket);
    }

    void release(int socket, Actor& actor, double end) {
        auto& state = sockets[socket];
        if (const auto found = state.holdingOf.find(actor.process); found != state.holdingOf.end()) {
            socketRecord(socket).holdings[found->second].end = end;
            state.holdingOf.erase(found);
        }
        state.holders.erase(actor.process);
        actor.sockets.erase(socket);
        actor.ringed.erase(socket);
        actor.closed.erase(socket);
        actor.requests.erase(socket);
        actor.requestOnly.erase(socket);
    }

    // The process has ended (or is ended now): it holds nothing from `end` on.
    void lose(Actor& actor, double end = now()) {
        if (!actor.alive) {
            return;
        }
        for (const int socket : std::set<int>(actor.sockets)) {
            release(socket, actor, end);
        }
        actor.alive = false;
        if (actor.pidfd >= 0) {
            ::syscall(SYS_pidfd_send_signal, actor.pidfd, SIGKILL, nullptr, 0);
        }
        ::close(actor.channel);
        actor.channel = -1;
    }

    std::optional<int> socketNamed(const std::string& name) const {
        for (std::size_t index = 0; index < outcome.record.sockets.size(); ++index) {
            if (outcome.record.sockets[index].name == name) {
                return static_cast<int>(index);
            }
        }
        return std::nullopt;
    }

    void noteLocal(int socket, const std::string& reply) {
        std::istringstream words(reply);
        std::string word;
        while (words >> word) {
            if (const auto endpoint = parseEndpoint(word); endpoint && endpoint->port != 0) {
                socketRecord(socket).local = endpoint;
            }
        }
    }

    static std::optional<int> errorIn(const std::string& reply) {
        if (reply.rfind("err ", 0) == 0) {
            return std::atoi(reply.c_str() + 4);
        }
        return std::nullopt;
    }

    // The address a name (a1, a2, b1, b2, any) stands for on a socket of the domain.
    static std::string addressFor(const std::string& name, const std::string& domain) {
        if (name == "any") {
            return domain == "4" ? "0.0.0.0" : "::";
        }
        const char number = name.size() > 1 ? name[1] : '1';
        const bool ipv4 = domain == "4" || (domain == "dual" && name[0] == 'a');
        if (number == '3') {
            return ipv4 ? foreignIPv4 : foreignIPv6;
        }
        return ipv4 ? (number == '2' ? secondIPv4 : firstIPv4) : (number == '2' ? secondIPv6 : firstIPv6);
    }

    struct Destination {
        std::string host;
        int port = 0;
        int target = -1; // a socket of the sequence, -1 for the test's servers
    };

    // "sink@a1", "tcp@b2", "echo@a1" or "S3@a2", as a socket of the domain reaches it.
    std::optional<Destination> destinationFor(const std::string& text, const std::string& domain) {
        const auto at = text.find('@');
        if (at == std::string::npos) {
            return std::nullopt;
        }
        const std::string what = text.substr(0, at);
        const std::string name = text.substr(at + 1);
        if (what == "sink" || what == "tcp" || what == "echo") {
            const int port = what == "sink" ? Servers::sinkPort : what == "tcp" ? Servers::streamPort : 0;
            return Destination{addressFor(name, domain), port, -1};
        }
        const auto target = socketNamed(what);
        if (!target || !socketRecord(*target).local) {
            return std::nullopt;
        }
        const auto& other = socketRecord(*target);
        std::string host = other.local->address;
        if (isAnyAddress(host)) {
            // The address of the number asked for, in a family both sockets have.
            const bool canIPv4 = domain != "6" && other.domain != "6";
            const bool canIPv6 = domain != "4" && other.domain != "4";
            const bool ipv4 = canIPv4 && (!canIPv6 || name[0] == 'a');
            if (!canIPv4 && !canIPv6) {
                return std::nullopt;
            }
            host = addressFor(std::string(ipv4 ? "a" : "b") + name.substr(1), ipv4 ? "4" : "6");
        } else if ((isIPv4(host) && domain == "6") || (!isIPv4(host) && domain != "6" && domain != "dual")) {
            return std::nullopt;
        }
        return Destination{host, other.local->port, *target};
    }

    int portFor(const std::string& text) const {
        if (text == ":e") {
            return 0;
        }
        return 20000 + (run % 900) * 11 + std::atoi(text.c_str() + 1);
    }

    TokenRecord& addToken(const std::string& token, TokenRecord::Kind kind, int socket, const Actor* actor,
                          double sent) {
        TokenRecord made;
        made.token = token;
        made.kind = kind;
        made.socket = socket;
        made.process = actor ? actor->process : -1;
        made.program = actor ? actor->program : Program::allowed;
        made.sent = sent;
        record().tokens.push_back(made);
        return record().tokens.back();
    }

    // Carries out one operation: what happened, empty when it was passed over.
    std::string perform(const std::vector<std::string>& words, const std::string& token) {
        const auto word = [&](std::size_t index) {
            return index < words.size() ? words[index] : std::string();
        };
        if (word(0) == "pause") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(word(1).c_str())));
            return "paused";
        }
        if (word(0) == "settle") {
            std::this_thread::sleep_for(std::chrono::duration<double>(stage.judged.settle()));
            return "settled";
        }
        if (word(0) == "remote") {
            return word(3) == "reply" ? reply(word(1), token)
                                      : remote(word(1), word(2), word(3) == "flow", token);
        }
        const auto found = actors.find(word(0));
        if (found == actors.end() || !found->second.alive) {
            return {};
        }
        Actor& actor = found->second;
        const std::string verb = word(1);
        if (verb == "fork") {
            return fork(actor, word(2));
        }
        if (verb == "spawn") {
            return spawn(actor, word(2), word(3) == "blocked" ? Program::blocked : Program::allowed, word(4));
        }
        if (verb == "unshare") {
            const double before = now();
            const std::string reply = ask(actor, "unshare " + word(2));
            actor.elsewhere = actor.elsewhere || (word(2) == "net" && reply.rfind("ok", 0) == 0);
            if (reply.rfind("ok", 0) == 0) {
                enteredUserNamespace(actor, before);
            }
            return reply.empty() ? "no answer" : reply;
        }
        if (verb == "exec") {
            return exec(actor, word(2) == "blocked" ? Program::blocked : Program::allowed);
        }
        if (verb == "swap") {
            // It goes on being judged as the program it exec'd.
            const double before = now();
            const std::string reply = ask(actor, "swap");
            if (reply.rfind("ok", 0) == 0) {
                enteredUserNamespace(actor, before);
            }
            return reply.empty() ? "no answer" : reply;
        }
        if (verb == "exit") {
            const double end = now();
            say(actor, "exit");
            pollfd gone{actor.pidfd, POLLIN, 0};
            ::poll(&gone, 1, static_cast<int>(programPatience * 1000));
            lose(actor, end);
            record().processes[static_cast<std::size_t>(actor.process)].exitedAt = end;
            return "exited";
        }
        if (verb == "socket") {
            return makeSocket(actor, word(2), word(3), word(4) == "cloexec");
        }
        const auto socket = socketNamed(word(2));
        if (verb == "steal") {
            return socket ? steal(actor, *socket, word(3)) : std::string();
        }
        if (verb == "park") {
            return socket ? park(actor, *socket, words) : std::string();
        }
        if (!socket || actor.sockets.count(*socket) == 0 ||
            (actor.closed.count(*socket) != 0 && verb != "send" && verb != "recv") ||
            (actor.requestOnly.count(*socket) != 0 && verb != "recv" && verb != "reap")) {
            return {};
        }
        auto& held = socketRecord(*socket);
        if (verb == "device" || verb == "freebind" || verb == "disconnect" || verb == "ring") {
            const std::string reply = ask(actor, verb + " " + held.name);
            if (reply.rfind("ok", 0) == 0) {
                if (verb == "device") {
                    held.device = true;
                } else if (verb == "freebind") {
                    held.freebind = true;
                } else if (verb == "ring") {
                    actor.ringed.insert(*socket);
                } else {
                    if (held.connected) {
                        held.disconnected = true;
                        held.disconnects.push_back(now());
                        held.keepsPeerAddress = held.domain != "4";
                    }
                    held.connected = false;
                    sockets[*socket].peer = -2;
                    sockets[*socket].connectedTo.reset();
                    // A port that came with the connect goes with the disconnect: nothing reaches it now.
                    std::istringstream words(reply);
                    for (std::string word; words >> word;) {
                        if (const auto endpoint = parseEndpoint(word); endpoint && endpoint->port == 0) {
                            held.local.reset();
                        }
                    }
                }
            }
            return reply.empty() ? "no answer" : reply;
        }
        if (verb == "queue") {
            if (socketRecord(*socket).kind == "tcp" && !socketRecord(*socket).listening) {
                return {};
            }
            const std::string reply = ask(actor, "queue " + held.name);
            if (reply.rfind("ok", 0) == 0) {
                ++actor.requests[*socket];
            }
            return reply.empty() ? "no answer" : reply;
        }
        if (verb == "reap") {
            return receive(actor, *socket, expecting(*socket) ? 250 : 0, "reap");
        }
        if (verb == "reuseaddr" || verb == "reuseport" || verb == "listen") {
            const std::string reply = ask(actor, verb + " " + held.name);
            if (verb == "listen" && reply.rfind("ok", 0) == 0) {
                held.listening = true;
                noteLocal(*socket, reply);
            }
            return reply.empty() ? "no answer" : reply;
        }
        if (verb == "bind") {
            const std::string reply =
                ask(actor, "bind " + held.name + " " + addressFor(word(3), held.domain) + " " +
                               std::to_string(portFor(word(4))));
            if (reply.rfind("ok", 0) == 0) {
                noteLocal(*socket, reply);
            }
            return reply.empty() ? "no answer" : reply;
        }
        if (verb == "close") {
            const double end = now();
            const std::string reply = ask(actor, "close " + held.name);
            if (reply.rfind("ok", 0) == 0) {
                if (actor.ringed.count(*socket) != 0 || actor.requests.count(*socket) != 0) {
                    // Held in the ring (by the requests in flight) alone from now on.
                    const auto& was = held.holdings[sockets[*socket].holdingOf[actor.process]];
                    const double since = was.since;
                    const bool census = was.census;
                    const bool ringed = actor.ringed.count(*socket) != 0;
                    const auto requests = actor.requests;
                    release(*socket, actor, end);
                    hold(*socket, actor, end, since, census,
                         ringed ? Holding::How::ring : Holding::How::request);
                    actor.requests = requests;
                    if (ringed) {
                        actor.ringed.insert(*socket);
                        actor.closed.insert(*socket);
                    } else {
                        actor.requestOnly.insert(*socket);
                    }
                } else {
                    release(*socket, actor, end);
                }
            }
            return reply.empty() ? "no answer" : reply;
        }
        if (verb == "recv") {
            // A read waits only while something sent to the socket has not been read yet.
            return receive(actor, *socket, expecting(*socket) ? 250 : 0);
        }
        if (verb == "connect") {
            const auto destination = destinationFor(word(3), held.domain);
            if (!destination) {
                return {};
            }
            const double sent = now();
            const bool fast = word(4) == "fastopen" && held.kind == "tcp";
            const std::string reply =
                ask(actor, "connect " + held.name + " " + destination->host + " " +
                               std::to_string(destination->port) + (fast ? " fastopen " + token : ""));
            held.senders.insert(actor.process); // the kernel records the connecting process as the sender
            if (held.kind == "tcp") {
                auto& made = addToken(token, TokenRecord::Kind::connection, *socket, &actor, sent);
                made.error = errorIn(reply);
                made.target = destination->target;
                if (!made.error) {
                    held.connector = actor.program;
                }
            } else if (reply.rfind("ok", 0) == 0) {
                held.connected = true;
                held.keepsPeerAddress = false;
                sockets[*socket].peer = destination->target;
                sockets[*socket].connectedTo = std::make_pair(destination->host, destination->port);
            }
            const bool addressless = !held.local || isAnyAddress(held.local->address);
            noteLocal(*socket, reply);
            if (held.kind != "tcp" && addressless && held.local && !isAnyAddress(held.local->address)) {
                held.addressedByConnect.push_back(now());
            }
            return reply.empty() ? "no answer" : reply;
        }
        if (verb == "send") {
            return send(actor, *socket, words, token);
        }
        if (verb == "pass") {
            return pass(actor, *socket, word(3), word(4) == "ring");
        }
        return {};
    }

    std::string makeSocket(Actor& actor, const std::string& name, const std::string& kind, bool cloexec) {
        if (socketNamed(name)) {
            return {};
        }
        const std::string type = kind.rfind("ping", 0) == 0 ? "ping" : kind.substr(0, 3);
        const std::string domain = kind.substr(type.size());
        if ((type != "udp" && type != "tcp" && type != "ping") ||
            (domain != "4" && domain != "6" && domain != "dual")) {
            return {};
        }
        const std::string reply =
            ask(actor, "socket " + name + " " + domain + " " + type + (cloexec ? " cloexec" : ""));
        if (reply.rfind("ok", 0) != 0) {
            return reply.empty() ? "no answer" : reply;
        }
        SocketRecord made;
        made.name = name;
        made.kind = type;
        made.domain = domain;
        made.elsewhere = actor.elsewhere;
        record().sockets.push_back(made);
        const int index = static_cast<int>(record().sockets.size()) - 1;
        sockets[index].cloexec = cloexec;
        const double start = now();
        sockets[index].opened = start;
        hold(index, actor, start, start, false);
        return reply;
    }

    std::string send(Actor& actor, int socket, const std::vector<std::string>& words,
                     const std::string& token) {
        auto& held = socketRecord(socket);
        std::string request = "send " + held.name + " " + token;
        bool otherAddresses = false;
        bool pickedSource = false;
        std::optional<Endpoint> to;
        int target = held.connected || held.connector ? sockets[socket].peer : -2;
        if (held.kind == "tcp") {
            target = -1;
        }
        std::string via;
        for (std::size_t index = 3; index < words.size(); ++index) {
            if (words[index] == "via") {
                if (index + 1 >= words.size()) {
                    return {};
                }
                via = words[++index];
                request += " via " + via;
            } else if (words[index] == "from" || words[index] == "from4") {
                if (index + 1 >= words.size()) {
                    return {};
                }
                const std::string& name = words[++index];
                const std::string source = words[index - 1] == "from4" ? addressFor("a" + name.substr(1), "4")
                                                                       : addressFor(name, held.domain);
                request += " " + words[index - 1] + " " + source;
                pickedSource = pickedSource || (held.local && !isAnyAddress(held.local->address) &&
                                                held.local->address != source);
                otherAddresses = otherAddresses || pickedSource;
            } else if (held.kind != "tcp") {
                const auto destination = destinationFor(words[index], held.domain);
                if (!destination) {
                    return {};
                }
                request += " to " + destination->host + " " + std::to_string(destination->port);
                target = destination->target;
                to = Endpoint{destination->host, destination->port};
                const auto& connectedTo = sockets[socket].connectedTo;
                otherAddresses =
                    otherAddresses ||
                    (connectedTo && *connectedTo != std::make_pair(destination->host, destination->port));
                // A dual-stack socket whose address is an IPv6 one (its connect's) sends IPv4 from whichever
                // address the route gives.
                const bool toIpv4 = destination->host.find(':') == std::string::npos;
                if (held.domain == "dual" && toIpv4 && held.local && !isAnyAddress(held.local->address) &&
                    held.local->address.find(':') != std::string::npos) {
                    pickedSource = true;
                    otherAddresses = true;
                }
            }
        }
        if (target == -2) {
            return {}; // an unconnected socket with nowhere to send
        }
        if ((via == "splice" || via == "sendfile") &&
            (held.kind == "ping" ||
             (held.kind == "udp" && (!held.connected || request.find(" to ") != std::string::npos)))) {
            return {}; // these send to a datagram socket's connected peer alone, and make no echo request
        }
        const auto kind = held.kind == "tcp"    ? TokenRecord::Kind::line
                          : held.kind == "ping" ? TokenRecord::Kind::echo
                                                : TokenRecord::Kind::datagram;
        const double sent = now();
        const std::string reply = ask(actor, request);
        held.senders.insert(actor.process);
        auto& made = addToken(token, kind, socket, &actor, sent);
        made.target = target;
        made.to = to;
        made.otherAddresses = otherAddresses;
        made.pickedSource = pickedSource;
        made.via = via;
        made.error = reply.empty() ? std::optional<int>(-1) : errorIn(reply);
        noteLocal(socket, reply);
        made.local = held.local;
        return reply.empty() ? "no answer" : reply;
    }

    bool expecting(int socket) const {
        for (const auto& token : outcome.record.tokens) {
            if (token.target == socket && !token.error &&
                std::none_of(outcome.record.arrivals.begin(), outcome.record.arrivals.end(),
                             [&](const Arrival& arrival) { return arrival.token == token.token; })) {
                return true;
            }
        }
        return false;
    }

    // What the actor reads of the socket (`reap`: of its requests in flight alone), as arrivals.
    std::string receive(Actor& actor, int socket, int milliseconds, const std::string& verb = "recv") {
        const std::string reply =
            ask(actor, verb + " " + socketRecord(socket).name + " " + std::to_string(milliseconds));
        const double at = now();
        if (const auto pending = reply.find(" pending="); pending != std::string::npos && actor.alive) {
            const int left = std::atoi(reply.c_str() + pending + 9);
            if (left > 0) {
                actor.requests[socket] = left;
            } else {
                actor.requests.erase(socket);
                if (actor.requestOnly.count(socket) != 0) {
                    release(socket, actor, at); // its last request completed
                }
            }
        }
        std::istringstream words(reply);
        std::string word;
        words >> word;
        const auto& held = socketRecord(socket);
        while (words >> word) {
            const auto at_ = word.find('@');
            const auto source = parseEndpoint(word.substr(at_ + 1));
            std::string token = word.substr(0, at_);
            if (!source) {
                continue;
            }
            if (token == "-" && held.kind == "tcp") {
                // A connection whose line had not come: the test's connect from that endpoint.
                for (const auto& [endpoint, connected] : remoteConnections) {
                    if (endpoint == *source) {
                        token = connected;
                    }
                }
            }
            if (token == "-") {
                continue;
            }
            record().arrivals.push_back(
                {token,
                 {tupleProtocol(held.kind), *source,
                  held.local.value_or(Endpoint{held.domain == "4" ? "0.0.0.0" : "::", 0})},
                 at,
                 socket,
                 actor.process});
        }
        return reply.empty() ? "no answer" : reply;
    }

    std::string fork(Actor& parent, const std::string& child) {
        if (actors.count(child) != 0) {
            return {};
        }
        const std::string reply = ask(parent, "fork " + wire(child));
        if (reply.rfind("ok", 0) != 0) {
            return reply.empty() ? "no answer" : reply;
        }
        const auto connection = accepted(wire(child));
        if (!connection) {
            return reply + ", the child did not say hello";
        }
        auto& actor = newActor(child, parent.program, *connection, parent.elsewhere);
        const double start = now();
        inheritUserNamespace(parent, actor, start);
        // It holds what its parent holds, as its parent holds it (the ring too, which they share; not the
        // parent's requests in flight).
        for (const int socket : parent.sockets) {
            if (parent.requestOnly.count(socket) != 0) {
                continue;
            }
            const auto& parentHolding =
                socketRecord(socket).holdings[sockets[socket].holdingOf[parent.process]];
            hold(socket, actor, start, parentHolding.since, inheritedFromCensus(parentHolding), parentHolding.how);
        }
        actor.ringed = parent.ringed;
        actor.closed = parent.closed;
        return reply;
    }

    // A child that runs the program at once, holding its parent's sockets that stay open across an exec.
    std::string spawn(Actor& parent, const std::string& child, Program program, const std::string& how) {
        if (actors.count(child) != 0 || (how != "files" && how != "posix")) {
            return {};
        }
        const double start = now();
        const std::string reply =
            ask(parent, "spawn " + wire(child) + " " + (program == Program::blocked ? "blocked" : "allowed") +
                            " " + how);
        if (reply.rfind("ok", 0) != 0) {
            return reply.empty() ? "no answer" : reply;
        }
        const auto connection = accepted(wire(child));
        if (!connection) {
            return reply + ", the child did not say it resumed";
        }
        auto& actor = newActor(child, program, *connection, parent.elsewhere);
        inheritUserNamespace(parent, actor, start);
        for (const int socket : parent.sockets) {
            if (parent.closed.count(socket) != 0 || parent.requestOnly.count(socket) != 0) {
                continue;
            }
            if (sockets[socket].cloexec) {
                // The kernel names the new program a moment before its exec closes these: without the BPF
                // programs a walk over /proc may read the new program and the old table (the kernel's census
                // skips what the exec closes).
                if (!stage.settings.senderPrograms) {
                    hold(socket, actor, start, start, true, Holding::How::descriptor, true);
                    release(socket, actor, now());
                }
                continue;
            }
            const auto& parentHolding =
                socketRecord(socket).holdings[sockets[socket].holdingOf[parent.process]];
            if (program == parent.program) {
                hold(socket, actor, start, parentHolding.since, inheritedFromCensus(parentHolding));
            } else {
                hold(socket, actor, start, start, true);
            }
        }
        return reply;
    }

    // The giver's descriptor of the socket, passed through this process to the receiver, which holds it from
    // then on (seen once a census may have noticed it).
    // `throughRing`: the receiver takes it with an io_uring recvmsg rather than by a system call of its own.
    std::string pass(Actor& giver, int socket, const std::string& receiverName, bool throughRing = false) {
        const auto found = actors.find(receiverName);
        if (found == actors.end() || !found->second.alive || found->second.sockets.count(socket) != 0) {
            return {};
        }
        Actor& receiver = found->second;
        const auto& name = socketRecord(socket).name;
        if (!say(giver, "give " + name)) {
            lose(giver);
            return "no answer";
        }
        const int fd = passedFrom(giver);
        if (fd < 0) {
            lose(giver);
            return "no answer";
        }
        const std::string line =
            (throughRing ? "takering " : "take ") + name + (sockets[socket].cloexec ? " cloexec" : "") + "\n";
        const double start = now();
        bool sent = false;
        if (throughRing) {
            // The line first; the descriptor once the receiver's ring waits for it.
            const auto ready = say(receiver, line.substr(0, line.size() - 1))
                                   ? lineFrom(receiver, programPatience)
                                   : std::nullopt;
            sent = ready && *ready == "ready" && sendWithDescriptor(receiver.channel, "x", fd);
            if (ready && *ready != "ready") {
                ::close(fd);
                return *ready;
            }
        } else {
            sent = sendWithDescriptor(receiver.channel, line, fd);
        }
        ::close(fd);
        const auto answer = sent ? lineFrom(receiver, programPatience) : std::nullopt;
        if (!answer) {
            lose(receiver);
            return "no answer";
        }
        if (answer->rfind("ok", 0) == 0) {
            hold(socket, receiver, start, start, true);
        }
        return *answer;
    }

    // The taker copies the holder's descriptor of the socket with pidfd_getfd, and holds it from then on.
    std::string steal(Actor& taker, int socket, const std::string& holderName) {
        const auto found = actors.find(holderName);
        if (found == actors.end() || !found->second.alive || found->second.closed.count(socket) != 0 ||
            found->second.requestOnly.count(socket) != 0 || found->second.sockets.count(socket) == 0 ||
            taker.sockets.count(socket) != 0) {
            return {};
        }
        const auto& name = socketRecord(socket).name;
        const std::string number = ask(found->second, "fd " + name);
        if (number.rfind("ok ", 0) != 0) {
            return number.empty() ? "no answer" : number;
        }
        const double start = now();
        const std::string reply =
            ask(taker, "steal " + name + " " + std::to_string(found->second.pid) + " " + number.substr(3) +
                           (sockets[socket].cloexec ? " cloexec" : ""));
        if (reply.rfind("ok", 0) == 0) {
            hold(socket, taker, start, start, true);
        }
        return reply.empty() ? "no answer" : reply;
    }

    // The actor leaves the socket in `keeper` alone (which holds it too), closing its own descriptor (if it
    // still holds it), and takes it back every INTERVAL milliseconds, reads what waits and closes it again,
    // ROUNDS times: with pidfd_getfd, or (`pass`) handed back by the keeper over a Unix socket.
    //   P1 park S0 P2 INTERVAL ROUNDS [pass]
    std::string park(Actor& actor, int socket, const std::vector<std::string>& words) {
        const auto word = [&](std::size_t index) {
            return index < words.size() ? words[index] : std::string();
        };
        const auto found = actors.find(word(3));
        const int interval = std::atoi(word(4).c_str());
        const int rounds = std::atoi(word(5).c_str());
        const bool handedBack = word(6) == "pass";
        const auto holdsPlainly = [&](const Actor& holder) {
            return holder.alive && holder.sockets.count(socket) != 0 && holder.closed.count(socket) == 0 &&
                   holder.requestOnly.count(socket) == 0;
        };
        const bool holds = actor.sockets.count(socket) != 0;
        if (found == actors.end() || &found->second == &actor || !holdsPlainly(found->second) ||
            (holds && (!holdsPlainly(actor) || actor.ringed.count(socket) != 0 ||
                       actor.requests.count(socket) != 0)) ||
            interval <= 0 || rounds <= 0 || rounds > 10) {
            return {};
        }
        Actor& keeper = found->second;
        const std::string name = socketRecord(socket).name;
        std::string done = holds ? "left: " + perform({actor.name, "close", name}, {}) : "parked";
        for (int round = 1; round <= rounds && actor.alive && keeper.alive; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(interval));
            const std::string took =
                handedBack ? pass(keeper, socket, actor.name) : steal(actor, socket, keeper.name);
            done += "; took back: " + took;
            if (took.rfind("ok", 0) != 0 || actor.sockets.count(socket) == 0) {
                break;
            }
            done += ", read: " + receive(actor, socket, expecting(socket) ? 50 : 0);
            done += ", left: " + perform({actor.name, "close", name}, {});
        }
        return done;
    }

    // The descriptor the actor attached to its answer "ok", -1 when none came.
    int passedFrom(Actor& actor) {
        int fd = -1;
        while (actor.pending.find('\n') == std::string::npos &&
               readable(actor.channel, static_cast<int>(programPatience * 1000))) {
            char buffer[256];
            alignas(cmsghdr) char ancillary[CMSG_SPACE(sizeof(int))];
            iovec data{buffer, sizeof buffer};
            msghdr message{};
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = ancillary;
            message.msg_controllen = sizeof ancillary;
            const ssize_t n = ::recvmsg(actor.channel, &message, MSG_CMSG_CLOEXEC);
            if (n <= 0) {
                break;
            }
            for (auto* header = CMSG_FIRSTHDR(&message); header != nullptr;
                 header = CMSG_NXTHDR(&message, header)) {
                if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
                    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
                }
            }
            actor.pending.append(buffer, static_cast<std::size_t>(n));
        }
        const auto line = lineFrom(actor, 0);
        if (!line || line->rfind("ok", 0) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            return -1;
        }
        return fd;
    }

    std::string exec(Actor& actor, Program program) {
        const double before = now();
        const std::string reply =
            ask(actor, std::string("exec ") + (program == Program::blocked ? "blocked" : "allowed"));
        if (reply.rfind("resumed", 0) != 0) {
            return reply.empty() ? "no answer" : reply;
        }
        const double after = now();
        record().processes[static_cast<std::size_t>(actor.process)].programs.push_back({after, program});
        const Program was = actor.program;
        actor.program = program;
        for (const int socket : std::set<int>(actor.sockets)) {
            // Its ring closes on exec, and its requests in flight end: a socket held there alone goes with
            // them.
            const bool gone = sockets[socket].cloexec || actor.closed.count(socket) != 0 ||
                              actor.requestOnly.count(socket) != 0;
            if (gone) {
                release(socket, actor, before);
                if (program != was) {
                    // The kernel shows the new program before it closes these.
                    hold(socket, actor, before, before, false, Holding::How::descriptor, true);
                    release(socket, actor, after);
                }
            } else if (program != was) {
                // It runs the new program from the exec on (the census sees it there once it looks again).
                release(socket, actor, before);
                hold(socket, actor, before, after, true);
            }
        }
        actor.ringed.clear();
        actor.closed.clear();
        actor.requests.clear();
        actor.requestOnly.clear();
        return reply;
    }

    // A datagram (a connection, to a TCP socket) from the test to the socket.
    std::string remote(const std::string& name, const std::string& addressName, bool flow,
                       const std::string& token) {
        const auto socket = socketNamed(name);
        if (!socket || sockets[*socket].holders.empty() || !socketRecord(*socket).local ||
            socketRecord(*socket).kind == "ping" || socketRecord(*socket).keepsPeerAddress) {
            return {};
        }
        const auto& target = socketRecord(*socket);
        std::string host = target.local->address;
        if (isAnyAddress(host)) {
            host = addressFor(addressName, target.domain);
        }
        sockaddr_storage to{};
        socklen_t length = 0;
        if (isIPv4(host)) {
            auto* in = reinterpret_cast<sockaddr_in*>(&to);
            in->sin_family = AF_INET;
            in->sin_port = htons(static_cast<std::uint16_t>(target.local->port));
            ::inet_pton(AF_INET, host.c_str(), &in->sin_addr);
            length = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(static_cast<std::uint16_t>(target.local->port));
            ::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr);
            length = sizeof *in6;
        }
        auto& made = addToken(token, TokenRecord::Kind::remote, *socket, nullptr, now());
        made.target = *socket;
        const std::string line = "HT " + token + "\n";
        if (target.kind == "tcp") {
            const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&to), length);
            sockaddr_storage local{};
            socklen_t localLength = sizeof local;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
            remoteConnections.emplace_back(endpointOf(local), token);
            connectors.emplace_back([fd, line] {
                pollfd wait{fd, POLLOUT, 0};
                int error = 0;
                socklen_t errorLength = sizeof error;
                if (::poll(&wait, 1, 10'000) > 0 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) == 0 && error == 0) {
                    [[maybe_unused]] const auto sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
                }
            });
            remoteSockets.push_back(fd);
            return "connecting from " + endpointOf(local).text() + " to " + host;
        }
        const auto kept = flowSockets.find(host);
        int fd = flow && kept != flowSockets.end() ? kept->second : -1;
        made.fresh = fd < 0;
        if (fd < 0) {
            fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            remoteSockets.push_back(fd);
            if (flow) {
                flowSockets[host] = fd;
            }
        }
        const auto payload = line.substr(0, line.size() - 1);
        const bool sent =
            ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), length) ==
            static_cast<ssize_t>(payload.size());
        if (!sent) {
            made.error = errno; // an address the socket is bound to that the machine does not have, say
        }
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
        {
            const std::lock_guard<std::mutex> guard(stage.lock);
            stage.portUses.push_back({IPPROTO_UDP, portOf(local), run, "remote", now(), now() + 10});
        }
        return std::string(sent ? "sent" : "not sent") + " from " + endpointOf(local).text() + " to " + host;
    }

    // The test's sink answers the last datagram the socket sent it that arrived (within a second): from the
    // address and port it was sent to, to the address and port it came from, on the flow it opened.
    std::string reply(const std::string& name, const std::string& token) {
        const auto socket = socketNamed(name);
        if (!socket || sockets[*socket].holders.empty() || socketRecord(*socket).kind != "udp") {
            return {};
        }
        std::vector<std::string> sent;
        for (const auto& made : record().tokens) {
            if (made.socket == *socket && made.process >= 0 && made.target < 0 && !made.error &&
                made.kind == TokenRecord::Kind::datagram) {
                sent.push_back(made.token);
            }
        }
        std::optional<Servers::Seen> last;
        eventually(
            [&] {
                for (const auto& seen : stage.server.seen(std::to_string(run) + ".")) {
                    if (std::find(sent.begin(), sent.end(), seen.token) != sent.end()) {
                        last = seen;
                    }
                }
                return sent.empty() || last.has_value();
            },
            1);
        if (!last) {
            return {};
        }
        // An answer from another peer than the one the socket is connected to now is no socket's either.
        const auto& connectedTo = sockets[*socket].connectedTo;
        bool answersOtherAddresses = false;
        for (const auto& answered : record().tokens) {
            answersOtherAddresses |=
                answered.token == last->token &&
                (answered.otherAddresses ||
                 (connectedTo && (!answered.to || *connectedTo != std::make_pair(answered.to->address,
                                                                                 answered.to->port))));
        }
        auto& made = addToken(token, TokenRecord::Kind::remote, *socket, nullptr, now());
        made.target = *socket;
        made.answer = true;
        made.otherAddresses = answersOtherAddresses;
        const bool answered = stage.server.answer(last->tuple, "HT " + token);
        if (!answered) {
            made.error = -1; // to an address the machine does not have (the socket's, bound with IP_FREEBIND)
        }
        return std::string(answered ? "answered " : "could not answer ") + last->tuple.text();
    }

    // The ports the sequence's sockets had, and when, for the stage to tell which sockets shared theirs.
    void notePorts(double end) {
        std::vector<Stage::PortUse> uses;
        for (std::size_t index = 0; index < record().sockets.size(); ++index) {
            const auto& socket = record().sockets[index];
            if (!socket.local) {
                continue;
            }
            double last = end;
            if (!socket.openAtEnd) {
                last = 0;
                for (const auto& holding : socket.holdings) {
                    last = std::max(last, std::min(holding.end, end));
                }
            }
            uses.push_back({protocolNumber(socket.kind, socket.domain), socket.local->port, run, socket.name,
                            sockets[static_cast<int>(index)].opened, last});
        }
        const std::lock_guard<std::mutex> guard(stage.lock);
        stage.portUses.insert(stage.portUses.end(), uses.begin(), uses.end());
    }

    void takeServerArrivals() {
        outcome.record.arrivals.erase(
            std::remove_if(outcome.record.arrivals.begin(), outcome.record.arrivals.end(),
                           [](const Arrival& arrival) { return arrival.socket < 0; }),
            outcome.record.arrivals.end());
        addServerArrivals(stage.server, run, outcome.record);
    }

public:
    static void addServerArrivals(const Servers& servers, int run, SequenceRecord& record) {
        for (const auto& seen : servers.seen(std::to_string(run) + ".")) {
            if (!seen.token.empty()) {
                record.arrivals.push_back({seen.token, seen.tuple, seen.at, -1, -1});
                continue;
            }
            // A connection: the last connect from its address and port before it came.
            const TokenRecord* connect = nullptr;
            for (const auto& token : record.tokens) {
                if (token.kind == TokenRecord::Kind::connection && token.local && token.sent <= seen.at &&
                    *token.local == seen.tuple.source) {
                    connect = &token;
                }
            }
            if (connect != nullptr) {
                record.arrivals.push_back({connect->token, seen.tuple, seen.at, -1, -1});
            }
        }
    }

private:
    // Reads every socket until what must arrive has, or the host's patience is spent; then waits for a fresh
    // allowed process's datagrams (behind whatever still waited in the host's queues), ends every process,
    // and judges.
    void finish() {
        // A connect's local endpoint is known once it was tried.
        for (auto& token : record().tokens) {
            if (token.kind == TokenRecord::Kind::connection && !token.local) {
                token.local = socketRecord(token.socket).local;
            }
        }
        for (std::size_t index = 0; index < record().sockets.size(); ++index) {
            record().sockets[index].openAtEnd = !sockets[static_cast<int>(index)].holders.empty();
        }
        notePorts(now());
        stage.markSharedPorts(record(), run);
        const Allowances& allowances = stage.judged;
        const auto allArrived = [&] {
            takeServerArrivals();
            for (const auto& token : record().tokens) {
                if (!token.error && required(record(), token, allowances) &&
                    std::none_of(record().arrivals.begin(), record().arrivals.end(),
                                 [&](const Arrival& arrival) { return arrival.token == token.token; })) {
                    return false;
                }
            }
            return true;
        };
        eventually(
            [&] {
                // Each open socket read once, by a living process that holds it.
                std::vector<std::pair<int, std::string>> reads;
                for (const auto& [socket, state] : sockets) {
                    for (const auto& [name, actor] : actors) {
                        if (actor.alive && state.holders.count(actor.process) != 0) {
                            reads.emplace_back(socket, name);
                            break;
                        }
                    }
                }
                for (const auto& [socket, name] : reads) {
                    if (actors[name].alive && actors[name].sockets.count(socket) != 0) {
                        receive(actors[name], socket, 20);
                    }
                }
                return allArrived();
            },
            drainPatience);
        outcome.transcript += "drained at " + std::to_string(now()) + "\n";
        endEverything();
        outcome.transcript += "ended at " + std::to_string(now()) + "\n";
        takeServerArrivals();
        outcome.findings = judge(record(), allowances);
    }

public:
    // A fresh allowed process's datagrams, once they arrived: what was waiting in the host's queues before
    // them has been judged.
    std::string fence() {
        const std::string tokens[] = {std::to_string(run) + ".fence4", std::to_string(run) + ".fence6"};
        if (!startActor("fence", Program::allowed)) {
            return "the fence's actor did not start";
        }
        auto& actor = actors["fence"];
        ask(actor, "socket F4 4 udp");
        ask(actor, "socket F6 6 udp");
        ask(actor, "send F4 " + tokens[0] + " to " + firstIPv4 + " " + std::to_string(Servers::sinkPort));
        ask(actor, "send F6 " + tokens[1] + " to " + firstIPv6 + " " + std::to_string(Servers::sinkPort));
        if (!eventually([&] { return stage.server.arrived(tokens[0]) && stage.server.arrived(tokens[1]); },
                        hostPatience)) {
            return "the fence's datagrams did not arrive";
        }
        return "fenced at " + std::to_string(now());
    }

private:
    void endEverything() {
        const double end = now();
        for (auto& [name, actor] : actors) {
            lose(actor, end);
        }
        for (auto& [name, actor] : actors) {
            if (actor.pidfd >= 0) {
                pollfd gone{actor.pidfd, POLLIN, 0};
                ::poll(&gone, 1, static_cast<int>(programPatience * 1000));
                ::close(actor.pidfd);
                actor.pidfd = -1;
            }
            actor.started.reset();
        }
        for (auto& connector : connectors) {
            connector.join();
        }
        connectors.clear();
        for (const int fd : remoteSockets) {
            ::close(fd);
        }
        remoteSockets.clear();
    }

    Stage& stage;
    const int run;
    Stage::Outcome outcome;
    std::map<std::string, Actor> actors;
    std::map<int, SocketState> sockets;
    std::vector<std::pair<Endpoint, std::string>> remoteConnections; // the test's connects: endpoint → token
    std::map<std::string, int> flowSockets;                          // the test's one socket per address
    std::vector<int> remoteSockets;
    std::vector<std::thread> connectors;
};

Stage::Outcome Stage::play(const Sequence& sequence, int run) {
    Play play(*this, run);
    return play.play(sequence);
}

// Whether another socket of the search had each socket's protocol and port near its time, and when each had
// it, as far as the uses noted so far tell.
void Stage::markSharedPorts(SequenceRecord& record, int run) const {
    constexpr double margin = 6;
    const std::lock_guard<std::mutex> guard(lock);
    for (auto& socket : record.sockets) {
        const auto own = std::find_if(portUses.begin(), portUses.end(), [&](const PortUse& use) {
            return use.run == run && use.socket == socket.name;
        });
        if (own == portUses.end()) {
            continue;
        }
        const auto other = [&](const PortUse& use) {
            return use.protocol == own->protocol && use.port == own->port &&
                   !(use.run == run && use.socket == socket.name);
        };
        socket.exclusive = std::none_of(portUses.begin(), portUses.end(), [&](const PortUse& use) {
            return other(use) && use.first < own->last + margin && own->first < use.last + margin;
        });
        socket.sharers.clear();
        for (const auto& use : portUses) {
            if (other(use)) {
                socket.sharers.emplace_back(use.first, use.last);
            }
        }
    }
}

Stage::Spawner* Stage::spawnerFor(RunAs who) {
    auto& spawner = spawners[static_cast<int>(who)];
    if (spawner && spawner->actor.alive) {
        pollfd ended{spawner->actor.pidfd, POLLIN, 0};
        if (::poll(&ended, 1, 0) == 0) {
            return spawner.get();
        }
    }
    if (spawner) {
        ::close(spawner->actor.channel);
        ::close(spawner->actor.pidfd);
        spawner.reset();
    }
    // The kernel ends it when the thread that started it ends (PR_SET_PDEATHSIG): the stage's own thread
    // starts the spawners (in its constructor), a player only one that ended.
    const std::string name = "spawner" + std::to_string(static_cast<int>(who));
    auto started = Attacker::program(
        settings.allowed, {"serve", controlPath, name, settings.allowed.string(), settings.blocked.string()},
        {}, who);
    const auto connection = accepted(name);
    if (!connection) {
        return nullptr;
    }
    spawner = std::make_unique<Spawner>();
    spawner->actor.name = name;
    spawner->actor.channel = connection->first;
    spawner->actor.pidfd = pidfdOpen(connection->second);
    spawner->actor.pid = connection->second;
    spawner->actor.started = std::move(started);
    return spawner.get();
}

std::optional<std::pair<int, pid_t>> Stage::accepted(const std::string& name) {
    const double deadline = now() + programPatience;
    while (now() < deadline) {
        {
            const std::lock_guard<std::mutex> guard(lock);
            if (const auto found = greeted.find(name); found != greeted.end()) {
                const auto connection = std::make_pair(found->second.channel, found->second.pid);
                greeted.erase(found);
                return connection;
            }
        }
        if (!readable(control, 20)) {
            continue;
        }
        const int channel = ::accept4(control, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (channel < 0) {
            continue; // another play took it
        }
        ::fcntl(channel, F_SETFL, 0);
        std::string pending;
        const auto hello = readLine(channel, pending, programPatience);
        std::istringstream words(hello.value_or(""));
        std::string word;
        std::string said;
        pid_t pid = 0;
        words >> word >> said >> pid;
        if ((word != "hello" && word != "resumed") || pid <= 0) {
            ::close(channel);
            continue;
        }
        if (said == name) {
            return std::make_pair(channel, pid);
        }
        // Another play's actor: kept for it a while. One whose play gave up on it is ended by the close.
        const std::lock_guard<std::mutex> guard(lock);
        std::erase_if(greeted, [&](const auto& entry) {
            const bool stale = entry.second.at < now() - 2 * programPatience;
            if (stale) {
                ::close(entry.second.channel);
            }
            return stale;
        });
        greeted[said] = {channel, pid, now()};
    }
    return std::nullopt;
}

void Stage::judgeAgain(Outcome& outcome, int run) const {
    markSharedPorts(outcome.record, run);
    auto& arrivals = outcome.record.arrivals;
    arrivals.erase(std::remove_if(arrivals.begin(), arrivals.end(),
                                  [](const Arrival& arrival) { return arrival.socket < 0; }),
                   arrivals.end());
    Play::addServerArrivals(server, run, outcome.record);
    outcome.findings = judge(outcome.record, judged);
}

std::string Stage::fence(int run) {
    Play play(*this, run);
    return play.fence();
}

} // namespace halvern::testing::search
