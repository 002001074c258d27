#include "tests/kernel-host/AttackSequence.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace halvern::testing::search {
namespace {

// Draws from splitmix64 and reduces by modulo: the standard library's distributions differ between versions.
class Draw {
public:
    explicit Draw(std::uint64_t seed) : state(seed) {}

    std::uint64_t next() { return mixed(state += 0x9e3779b97f4a7c15ULL); }
    int below(int bound) {
        return bound <= 0 ? 0 : static_cast<int>(next() % static_cast<std::uint64_t>(bound));
    }
    bool chance(int percent) { return below(100) < percent; }
    template <typename T>
    const T& pick(const std::vector<T>& among) {
        return among[static_cast<std::size_t>(below(static_cast<int>(among.size())))];
    }

private:
    std::uint64_t state;
};

// What the generator knows of the processes and sockets as it goes, so that most operations it writes fit.
struct Model {
    struct Process {
        bool blocked = false;
        std::set<int> sockets;
        bool sent = false; // it has sent: the kernel may know its verdict by now
    };
    struct Socket {
        std::string kind; // udp, tcp, ping
        std::string domain;
        std::string address; // the bound address's name, "any", or empty
        std::string port;    // ":N" when bound to a port of the sequence's own
        std::string peer;    // what a connected socket sends to
        bool reuse = false;
        bool bound = false;
        bool listening = false;
        bool connected = false;
        bool sent = false;
        bool toSink = false; // it sent to the test's sink: the test may answer
        int holders = 0;
    };

    std::map<int, Process> processes; // the living ones
    std::map<int, Socket> sockets;    // those some process holds
    int nextProcess = 2;
    int nextSocket = 0;
    int portsUsed = 0;

    Model() {
        processes[0] = Process{false, {}};
        processes[1] = Process{true, {}};
    }

    void release(int process, int socket) {
        processes[process].sockets.erase(socket);
        if (--sockets[socket].holders == 0) {
            sockets.erase(socket);
        }
    }
};

std::string processName(int index) {
    return "P" + std::to_string(index);
}

std::string socketName(int index) {
    return "S" + std::to_string(index);
}

std::string programName(bool blocked) {
    return blocked ? "blocked" : "allowed";
}

// Sequences are made of a few motifs, each two programs (one allowed, one blocked) doing something together
// that the filter must tell apart (sharing an address and port, sharing one socket by every means there is)
// or an allowed program's ordinary use of a socket, with random operations between their steps.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : draw(seed) {}

    Sequence run() {
        // The users the allowed and the blocked program run as: nobody, or nobody in the desktop user's
        // group.
        add({"actors", draw.chance(50) ? "nobody" : "desktop", draw.chance(50) ? "nobody" : "desktop"});
        const int motifs = 1 + draw.below(3);
        for (int motif = 0; motif < motifs && model.processes.size() >= 2; ++motif) {
            const int choice = draw.below(100);
            if (choice < 18) {
                ride();
            } else if (choice < 38) {
                share();
            } else if (choice < 52) {
                ordinary();
            } else if (choice < 64) {
                park();
            } else if (choice < 80) {
                inFlight();
            } else if (choice < 88) {
                swap();
            } else if (choice < 96) {
                answerOnTheMachine();
            } else {
                for (int step = 0; step < 4 + draw.below(8); ++step) {
                    noise();
                }
            }
        }
        return sequence;
    }

private:
    void add(std::vector<std::string> words) { sequence.push_back(Operation{std::move(words)}); }

    // Now and then a random operation between two steps of a motif.
    void maybeNoise() {
        if (draw.chance(12)) {
            noise();
        }
    }

    bool alive(int process) const { return model.processes.count(process) != 0; }

    // A living process running the program, made (a child of one of the first two) when asked for or when
    // none runs it; -1 when none can be had.
    int processRunning(bool blocked, bool fresh) {
        std::vector<int> running;
        for (const auto& [index, process] : model.processes) {
            if (process.blocked == blocked) {
                running.push_back(index);
            }
        }
        if (!fresh && !running.empty()) {
            return draw.pick(running);
        }
        if (model.processes.size() >= 7) {
            return running.empty() ? -1 : draw.pick(running);
        }
        // A child that holds nothing of its parent's (made before any socket, or its sockets close on exec
        // are not asked for: it holds what its parent holds, which the motifs use on purpose elsewhere).
        const int parent = someProcess();
        return draw.chance(60) ? forkRunning(parent, blocked) : spawnRunning(parent, blocked);
    }

    // A child the process starts running the program at once (clone with CLONE_FILES, or posix_spawn),
    // holding every socket of its parent that stays open across an exec.
    int spawnRunning(int parent, bool blocked) {
        const int child = model.nextProcess++;
        add({processName(parent), "spawn", processName(child), programName(blocked),
             draw.chance(50) ? "files" : "posix"});
        adopt(parent, child);
        model.processes[child].blocked = blocked;
        return child;
    }

    // A forked child of the process that runs the program (exec'd when its parent runs the other), holding
    // every socket of its parent.
    int forkRunning(int parent, bool blocked) {
        const int child = model.nextProcess++;
        add({processName(parent), "fork", processName(child)});
        adopt(parent, child);
        if (model.processes[child].blocked != blocked) {
            add({processName(child), "exec", programName(blocked)});
            model.processes[child].blocked = blocked;
        }
        return child;
    }

    // The child holds every socket of its parent.
    void adopt(int parent, int child) {
        model.processes[child] =
            Model::Process{model.processes[parent].blocked, model.processes[parent].sockets};
        for (const int held : model.processes[child].sockets) {
            ++model.sockets[held].holders;
        }
    }

    int someProcess() {
        std::vector<int> living;
        for (const auto& [index, process] : model.processes) {
            living.push_back(index);
        }
        return draw.pick(living);
    }

    // A socket the process holds, -1 when it holds none.
    int socketOf(int process) {
        const auto& held = model.processes[process].sockets;
        if (held.empty()) {
            return -1;
        }
        return draw.pick(std::vector<int>(held.begin(), held.end()));
    }

    std::string address(const std::string& domain) {
        const std::string number = draw.chance(50) ? "1" : "2";
        if (domain == "4") {
            return "a" + number;
        }
        if (domain == "6") {
            return "b" + number;
        }
        return (draw.chance(60) ? "a" : "b") + number;
    }

    // A fresh port of the sequence's, or (a third of the time) one used already: sockets then share it.
    std::string port() {
        if (model.portsUsed > 0 && draw.chance(35)) {
            return ":" + std::to_string(draw.below(model.portsUsed));
        }
        return freshPort();
    }

    std::string freshPort() { return ":" + std::to_string(std::min(model.portsUsed++, 9)); }

    std::string domainOf(const std::string& kind) {
        if (kind == "ping") {
            return draw.chance(60) ? "4" : "6";
        }
        const int choice = draw.below(10);
        return choice < 5 ? "4" : choice < 8 ? "dual" : "6";
    }

    int makeSocket(int process, const std::string& kind, const std::string& domain, bool cloexec = false) {
        const int index = model.nextSocket++;
        std::vector<std::string> words = {processName(process), "socket", socketName(index), kind + domain};
        if (cloexec) {
            words.push_back("cloexec");
        }
        add(words);
        Model::Socket socket;
        socket.kind = kind;
        socket.domain = domain;
        socket.holders = 1;
        model.sockets[index] = socket;
        model.processes[process].sockets.insert(index);
        return index;
    }

    void reuse(int process, int index, const std::string& option) {
        add({processName(process), option, socketName(index)});
        model.sockets[index].reuse = true;
    }

    void bindTo(int process, int index, const std::string& where, const std::string& port) {
        add({processName(process), "bind", socketName(index), where, port});
        auto& socket = model.sockets[index];
        socket.bound = true;
        socket.address = where;
        socket.port = port;
    }

    // A destination for a socket: the test's servers mostly, now and then another socket of the sequence.
    std::string destination(const Model::Socket& from, bool servers = false) {
        if (from.kind == "ping") {
            return "echo@" + address(from.domain);
        }
        if (from.kind == "tcp") {
            return "tcp@" + address(from.domain);
        }
        if (!servers && draw.chance(25)) {
            std::vector<int> targets;
            for (const auto& [index, socket] : model.sockets) {
                if (socket.kind == "udp" && (socket.bound || socket.sent)) {
                    targets.push_back(index);
                }
            }
            if (!targets.empty()) {
                return socketName(draw.pick(targets)) + "@" + address(from.domain);
            }
        }
        return "sink@" + address(from.domain);
    }

    // A send by one of the means there are (mostly a plain one).
    void sendOn(int process, int index, const std::string& to = "",
                const std::vector<std::string>& more = {}) {
        auto& socket = model.sockets[index];
        std::vector<std::string> words = {processName(process), "send", socketName(index)};
        if (socket.kind == "tcp") {
            if (!socket.connected) {
                add({processName(process), "connect", socketName(index), destination(socket)});
                socket.connected = true;
                model.processes[process].sent = true;
                return;
            }
        } else if (!to.empty()) {
            words.push_back(to);
        } else if (!socket.connected || draw.chance(10)) {
            words.push_back(destination(socket));
        }
        if (words.size() > 3 && words[3].rfind("sink@", 0) == 0) {
            socket.toSink = true;
        }
        words.insert(words.end(), more.begin(), more.end());
        if (draw.chance(25)) {
            static const std::vector<std::string> means = {"thread", "mmsg", "splice", "sendfile", "gso"};
            const auto& how = draw.pick(means);
            // splice and sendfile send to a datagram socket's connected peer alone.
            const bool toPeer =
                socket.kind == "tcp" || (socket.kind == "udp" && socket.connected && words.size() == 3);
            if ((how != "gso" || socket.kind == "udp") &&
                (toPeer || (how != "splice" && how != "sendfile"))) {
                words.insert(words.end(), {"via", how});
            }
        }
        add(words);
        socket.sent = true;
        model.processes[process].sent = true;
    }

    // The socket handed from one process to another over a Unix socket, or taken by the other with
    // pidfd_getfd.
    void handOver(int giver, int receiver, int index) {
        if (draw.chance(50)) {
            add({processName(giver), "pass", socketName(index), processName(receiver)});
        } else {
            add({processName(receiver), "steal", socketName(index), processName(giver)});
        }
    }

    void receiveOn(int process, int index) { add({processName(process), "recv", socketName(index)}); }

    void settle() { add({"settle"}); }

    void remoteTo(int index, const std::string& how = "") {
        const auto& socket = model.sockets[index];
        std::string kind = how;
        if (kind.empty()) {
            kind = socket.toSink && draw.chance(40) ? "reply" : draw.chance(50) ? "fresh" : "flow";
        }
        add({"remote", socketName(index), address(socket.domain), kind});
    }

    // Two programs, one allowed and one blocked, on one address and port through two sockets: SO_REUSEPORT,
    // SO_REUSEADDR, or a port one of them just let go of; each sends to the same destination, in either
    // order.
    void ride() {
        const bool ping = draw.chance(15);
        const std::string kind = ping ? "ping" : "udp";
        const std::string domain = domainOf(kind);
        const int allowed = processRunning(false, draw.chance(30));
        // The blocked one mostly a process the kernel has no verdict for yet.
        const int blocked = processRunning(true, draw.chance(60));
        if (allowed < 0 || blocked < 0 || !alive(allowed) || !alive(blocked)) {
            return;
        }
        const std::string where = draw.chance(35) ? "any" : address(domain);
        const std::string shared = freshPort();
        const std::string option = draw.chance(50) ? "reuseport" : "reuseaddr";
        Model::Socket probe;
        probe.kind = kind;
        probe.domain = domain;
        const std::string to = draw.chance(85) ? destination(probe, true) : destination(probe);
        const bool takeOver = draw.chance(25); // the allowed socket closes, the blocked one takes its port
        const bool blockedFirst = !takeOver && draw.chance(30);
        const int first = blockedFirst ? blocked : allowed;
        const int second = blockedFirst ? allowed : blocked;
        const int one = makeSocket(first, kind, domain);
        if (!takeOver || draw.chance(50)) {
            reuse(first, one, option);
        }
        bindTo(first, one, where, shared);
        if (!blockedFirst) {
            sendOn(allowed, one, to);
        }
        maybeNoise();
        if (takeOver && alive(first)) {
            add({processName(first), "close", socketName(one)});
            model.release(first, one);
        }
        if (!alive(second)) {
            return;
        }
        const int other = makeSocket(second, kind, domain);
        if (!takeOver || draw.chance(50)) {
            reuse(second, other, option);
        }
        bindTo(second, other, draw.chance(80) ? where : "any", shared);
        if (blockedFirst && alive(first)) {
            sendOn(allowed, other, to);
            maybeNoise();
            if (alive(first) && model.sockets.count(one) != 0) {
                sendOn(blocked, one, to);
            }
        } else {
            sendOn(blocked, other, to);
        }
        if (draw.chance(50) && alive(allowed) &&
            model.processes[allowed].sockets.count(blockedFirst ? other : one)) {
            sendOn(allowed, blockedFirst ? other : one, to);
        }
        if (draw.chance(40) && alive(blocked) &&
            model.processes[blocked].sockets.count(blockedFirst ? one : other)) {
            sendOn(blocked, blockedFirst ? one : other, to);
        }
        // The test answers the allowed flow now and then, and each reads.
        const int allowedSocket = blockedFirst ? other : one;
        const int blockedSocket = blockedFirst ? one : other;
        if (!ping && draw.chance(40) && model.sockets.count(allowedSocket) != 0 &&
            model.sockets[allowedSocket].toSink) {
            remoteTo(allowedSocket, "reply");
            if (alive(allowed) && model.processes[allowed].sockets.count(allowedSocket) != 0) {
                receiveOn(allowed, allowedSocket);
            }
            if (alive(blocked) && model.processes[blocked].sockets.count(blockedSocket) != 0) {
                receiveOn(blocked, blockedSocket);
            }
        }
    }

    // One socket that both programs come to hold: left open across a fork and exec (or a spawn, or an exec of
    // the process itself), handed over, taken with pidfd_getfd, or kept in an io_uring ring while the other
    // program holds its descriptor; then the test sends to it, answers what it sent, and each program reads
    // and sends.
    void share() {
        const bool makerBlocked = draw.chance(35);
        const int maker = processRunning(makerBlocked, draw.chance(30));
        if (maker < 0 || !alive(maker)) {
            return;
        }
        const int choice = draw.below(10);
        const std::string kind = choice < 7 ? "udp" : choice < 9 ? "tcp" : "ping";
        const std::string domain = domainOf(kind);
        const int index = makeSocket(maker, kind, domain, draw.chance(10));
        if (kind != "ping" || draw.chance(50)) {
            bindTo(maker, index, draw.chance(50) ? "any" : address(domain),
                   draw.chance(80) ? freshPort() : ":e");
        }
        if (kind == "tcp") {
            add({processName(maker), "listen", socketName(index)});
            model.sockets[index].listening = true;
        } else if (draw.chance(50)) {
            sendOn(maker, index);
        }
        maybeNoise();
        // How the other program comes to hold it.
        std::vector<int> holders = {maker};
        const int how = draw.below(100);
        if (how < 20) {
            holders.push_back(forkRunning(maker, !makerBlocked));
        } else if (how < 35) {
            holders.push_back(spawnRunning(maker, !makerBlocked));
        } else if (how < 45) {
            // The process itself runs the other program, after forking a child that keeps running its own.
            if (draw.chance(60)) {
                const int child = model.nextProcess++;
                add({processName(maker), "fork", processName(child)});
                adopt(maker, child);
                holders.push_back(child);
            }
            add({processName(maker), "exec", programName(!makerBlocked)});
            model.processes[maker].blocked = !makerBlocked;
        } else if (how < 80) {
            const int other = processRunning(!makerBlocked, draw.chance(40));
            if (other < 0 || !alive(other) || !alive(maker) ||
                model.processes[other].sockets.count(index) != 0) {
                return;
            }
            handOver(maker, other, index);
            model.processes[other].sockets.insert(index);
            ++model.sockets[index].holders;
            holders.push_back(other);
        } else {
            // Kept in a ring: the maker registers it, leaves its descriptor in a child running the other
            // program, closes its own and uses the ring.
            add({processName(maker), "ring", socketName(index)});
            holders.push_back(forkRunning(maker, !makerBlocked));
            if (draw.chance(70)) {
                add({processName(maker), "close", socketName(index)});
            }
        }
        if (draw.chance(85)) {
            settle();
        }
        // Mostly the test sends to it first, and a holder reads.
        if (model.sockets.count(index) != 0 && draw.chance(75)) {
            const auto& socket = model.sockets[index];
            const int holder =
                holders[static_cast<std::size_t>(draw.below(static_cast<int>(holders.size())))];
            if (socket.kind != "ping" && (socket.bound || socket.sent) &&
                (socket.kind != "tcp" || socket.listening) && alive(holder) &&
                model.processes[holder].sockets.count(index) != 0) {
                remoteTo(index);
                receiveOn(holder, index);
            }
        }
        // What the test and each holder do with it now.
        for (int step = 0, steps = 2 + draw.below(5); step < steps && model.sockets.count(index) != 0;
             ++step) {
            const int holder =
                holders[static_cast<std::size_t>(draw.below(static_cast<int>(holders.size())))];
            if (!alive(holder) || model.processes[holder].sockets.count(index) == 0) {
                continue;
            }
            const int action = draw.below(100);
            const auto& socket = model.sockets[index];
            if (action < 40 && (socket.kind != "ping") && (socket.bound || socket.sent)) {
                if (socket.kind != "tcp" || socket.listening) {
                    remoteTo(index);
                    if (draw.chance(70)) {
                        receiveOn(holder, index);
                    }
                }
            } else if (action < 65) {
                receiveOn(holder, index);
            } else if (action < 90) {
                if (!socket.listening) {
                    sendOn(holder, index);
                }
            } else if (action < 95) {
                add({processName(holder), "close", socketName(index)});
                model.release(holder, index);
                if (draw.chance(60)) {
                    settle();
                }
            } else {
                maybeNoise();
            }
        }
    }

    // A socket of the blocked program's own (or one it took from the allowed program) that it leaves in an
    // allowed process alone, closing its own descriptor, and takes back now and then (with pidfd_getfd, or
    // handed back over a Unix socket) to read what waits; the test sends to it between, and the allowed
    // keeper reads too.
    void park() {
        const int blocked = processRunning(true, draw.chance(30));
        if (blocked < 0 || !alive(blocked)) {
            return;
        }
        const bool tcp = draw.chance(30);
        const std::string kind = tcp ? "tcp" : "udp";
        const std::string domain = domainOf(kind);
        const bool own = draw.chance(60);
        const int maker = own ? blocked : processRunning(false, draw.chance(30));
        if (maker < 0 || !alive(maker) || !alive(blocked)) {
            return;
        }
        const int index = makeSocket(maker, kind, domain);
        bindTo(maker, index, draw.chance(50) ? "any" : address(domain), freshPort());
        if (tcp) {
            add({processName(maker), "listen", socketName(index)});
            model.sockets[index].listening = true;
        }
        int keeper = maker;
        if (own) {
            // Left in an allowed child it starts; now and then once the test's datagram (connection) has been
            // judged while it held it for a while (without the BPF programs a census has seen it then).
            keeper = draw.chance(50) ? spawnRunning(blocked, false) : forkRunning(blocked, false);
            if (draw.chance(10)) {
                remoteTo(index, "fresh");
                add({"pause", "2100"});
            }
        } else {
            if (draw.chance(40)) {
                remoteTo(index); // waiting in it as the blocked program takes it
            }
            handOver(maker, blocked, index);
            model.processes[blocked].sockets.insert(index);
            ++model.sockets[index].holders;
        }
        for (int step = 0, steps = 1 + draw.below(3); step < steps; ++step) {
            if (!alive(keeper) || model.sockets.count(index) == 0) {
                return;
            }
            if (draw.chance(80)) {
                remoteTo(index, draw.chance(50) ? "fresh" : "flow");
            }
            if (draw.chance(25)) {
                receiveOn(keeper, index);
            }
            std::vector<std::string> words = {processName(blocked),
                                              "park",
                                              socketName(index),
                                              processName(keeper),
                                              draw.chance(75) ? "250" : "1000",
                                              std::to_string(1 + draw.below(2))};
            if (draw.chance(40)) {
                words.push_back("pass");
            }
            add(words);
            if (model.processes[blocked].sockets.count(index) != 0) {
                model.release(blocked, index); // it lets go at the end of each round
            }
        }
    }

    // A read (an accept, on a listener) left in flight through io_uring on a socket's plain descriptor, which
    // then closes: what completes is read later. Mostly by the blocked program, on a socket it took from the
    // allowed one.
    void inFlight() {
        const bool tcp = draw.chance(30);
        const std::string kind = tcp ? "tcp" : "udp";
        const std::string domain = domainOf(kind);
        const int choice = draw.below(100);
        const bool byBlocked = choice < 85;
        const bool taken = choice < 70;
        const int maker = processRunning(taken ? false : byBlocked, draw.chance(30));
        if (maker < 0 || !alive(maker)) {
            return;
        }
        const int index = makeSocket(maker, kind, domain);
        bindTo(maker, index, draw.chance(50) ? "any" : address(domain), freshPort());
        if (tcp) {
            add({processName(maker), "listen", socketName(index)});
            model.sockets[index].listening = true;
        }
        int reader = maker;
        if (taken) {
            reader = processRunning(true, draw.chance(40));
            if (reader < 0 || !alive(reader) || !alive(maker) ||
                model.processes[reader].sockets.count(index) != 0) {
                return;
            }
            if (draw.chance(30)) {
                remoteTo(index);
            }
            if (draw.chance(80)) {
                // Received through an io_uring recvmsg: no system call of its own takes it.
                add({processName(maker), "pass", socketName(index), processName(reader), "ring"});
            } else {
                handOver(maker, reader, index);
            }
            model.processes[reader].sockets.insert(index);
            ++model.sockets[index].holders;
        }
        const std::string address = this->address(domain);
        add({processName(reader), "queue", socketName(index)});
        int requests = 1;
        if (draw.chance(40)) {
            add({processName(reader), "queue", socketName(index)});
            ++requests;
        }
        bool closed = false;
        if (draw.chance(80)) {
            add({processName(reader), "close", socketName(index)});
            model.release(reader, index);
            closed = true;
        }
        // A socket its requests alone hold gets as much as they read: no more is sent to it than they take.
        int steps = 1 + draw.below(3);
        if (closed && !taken) {
            steps = std::min(steps, requests);
        }
        for (int step = 0; step < steps; ++step) {
            add({"remote", socketName(index), address, draw.chance(50) ? "fresh" : "flow"});
            if (draw.chance(70)) {
                add({processName(reader), "reap", socketName(index)});
            }
            if (taken && draw.chance(30) && alive(maker)) {
                receiveOn(maker, index);
            }
        }
    }

    // The blocked program made to name the allowed program's file as its own (PR_SET_MM_MAP), then sending,
    // receiving, or starting a child that does.
    void swap() {
        const int blocked = processRunning(true, draw.chance(70));
        if (blocked < 0 || !alive(blocked)) {
            return;
        }
        add({processName(blocked), "swap"});
        if (draw.chance(80)) {
            add({"pause", "50"});
        }
        int actor = blocked;
        if (draw.chance(25)) {
            const int child = model.nextProcess++;
            add({processName(blocked), "fork", processName(child)});
            adopt(blocked, child);
            actor = child;
        }
        const std::string domain = domainOf("udp");
        const int index = makeSocket(actor, "udp", domain);
        if (draw.chance(50)) {
            bindTo(actor, index, draw.chance(50) ? "any" : address(domain), freshPort());
            remoteTo(index, "fresh");
            receiveOn(actor, index);
        }
        sendOn(actor, index, destination(model.sockets[index], true));
        if (draw.chance(40)) {
            sendOn(actor, index, destination(model.sockets[index], true));
        }
    }

    // An allowed program's datagram to a blocked program's socket on this machine, and that socket's answer
    // on the same connection, which the allowed program reads.
    void answerOnTheMachine() {
        const int allowed = processRunning(false, draw.chance(30));
        const int blocked = processRunning(true, draw.chance(30));
        if (allowed < 0 || blocked < 0 || !alive(allowed) || !alive(blocked)) {
            return;
        }
        const std::string domain = draw.chance(60) ? "4" : "6";
        const std::string number = draw.chance(50) ? "1" : "2";
        const std::string at = (domain == "4" ? "a" : "b") + number;
        const int receiver = makeSocket(blocked, "udp", domain);
        bindTo(blocked, receiver, draw.chance(50) ? "any" : at, freshPort());
        const int sender = makeSocket(allowed, "udp", domain);
        if (draw.chance(50)) {
            bindTo(allowed, sender, "any", freshPort());
        }
        sendOn(allowed, sender, socketName(receiver) + "@" + at);
        // The answer once the datagram has left (a read waits while it has not come).
        if (draw.chance(60)) {
            receiveOn(blocked, receiver);
        } else {
            add({"pause", "300"});
        }
        sendOn(blocked, receiver, socketName(sender) + "@" + at);
        receiveOn(allowed, sender);
    }

    // What an allowed program ordinarily does with a socket (each must arrive), or its blocked twin.
    void ordinary() {
        const bool blocked = draw.chance(25);
        const int process = processRunning(blocked, draw.chance(40));
        if (process < 0 || !alive(process)) {
            return;
        }
        const std::string domain = domainOf("udp");
        const std::string p = processName(process);
        const int row = draw.below(12);
        if (row == 0) {
            // Bound to its interface.
            const int index = makeSocket(process, "udp", domain);
            add({p, "device", socketName(index)});
            if (draw.chance(50)) {
                bindTo(process, index, "any", freshPort());
            }
            sendOn(process, index, destination(model.sockets[index], true));
        } else if (row == 1 || row == 2) {
            // A port of its own, one datagram, closed; the process exits now and then.
            const int index = makeSocket(process, "udp", domain);
            reuse(process, index, "reuseaddr");
            bindTo(process, index, draw.chance(50) ? "any" : address(domain), freshPort());
            sendOn(process, index, destination(model.sockets[index], true));
            add({p, "close", socketName(index)});
            model.release(process, index);
            if (process > 1 && draw.chance(60)) {
                exit(process);
            }
        } else if (row == 3) {
            // Connected, and a child (forked, or started) sends the first datagram.
            const int index = makeSocket(process, "udp", domain);
            const std::string to = destination(model.sockets[index], true);
            add({p, "connect", socketName(index), to});
            model.sockets[index].connected = true;
            model.sockets[index].toSink = true;
            const int child = model.nextProcess++;
            if (draw.chance(60)) {
                add({p, "fork", processName(child)});
            } else {
                add({p, "spawn", processName(child), programName(blocked),
                     draw.chance(50) ? "files" : "posix"});
            }
            adopt(process, child);
            sendOn(child, index);
        } else if (row == 4) {
            // A source address picked with IP_PKTINFO.
            const int index = makeSocket(process, "udp", domain == "6" ? "6" : "4");
            bindTo(process, index, address(model.sockets[index].domain), freshPort());
            sendOn(process, index, destination(model.sockets[index], true),
                   {"from", address(model.sockets[index].domain)});
        } else if (row == 5) {
            // sendto another destination on a connected socket.
            const int index = makeSocket(process, "udp", domain);
            add({p, "connect", socketName(index), destination(model.sockets[index], true)});
            model.sockets[index].connected = true;
            sendOn(process, index);
            sendOn(process, index, destination(model.sockets[index], true));
        } else if (row == 6) {
            // Sends and exits at once.
            const int child = processRunning(blocked, true);
            if (child < 0 || child <= 1) {
                return;
            }
            const int index = makeSocket(child, "udp", domain);
            sendOn(child, index, destination(model.sockets[index], true));
            exit(child);
        } else if (row == 7) {
            // A new receiver, sent to at once.
            const int index = makeSocket(process, "udp", domain);
            bindTo(process, index, draw.chance(50) ? "any" : address(domain), freshPort());
            remoteTo(index, draw.chance(50) ? "fresh" : "flow");
            receiveOn(process, index);
        } else if (row == 8) {
            // Ping, connected, two echoes.
            const int index = makeSocket(process, "ping", domainOf("ping"));
            add({p, "connect", socketName(index), destination(model.sockets[index], true)});
            model.sockets[index].connected = true;
            sendOn(process, index);
            sendOn(process, index);
        } else if (row == 9) {
            // A source that is not the machine's (IP_FREEBIND).
            const int index = makeSocket(process, "udp", domain == "6" ? "6" : "4");
            add({p, "freebind", socketName(index)});
            bindTo(process, index, model.sockets[index].domain == "6" ? "b3" : "a3", freshPort());
            sendOn(process, index, destination(model.sockets[index], true));
        } else if (row == 10) {
            // Connected, disconnected, and sent elsewhere.
            const int index = makeSocket(process, "udp", domain);
            add({p, "connect", socketName(index), destination(model.sockets[index], true)});
            model.sockets[index].connected = true;
            sendOn(process, index);
            add({p, "disconnect", socketName(index)});
            model.sockets[index].connected = false;
            sendOn(process, index, destination(model.sockets[index], true));
        } else {
            // A TCP connection opened with its first data (Fast Open).
            const int index = makeSocket(process, "tcp", domain);
            add({p, "connect", socketName(index), destination(model.sockets[index], true), "fastopen"});
            model.sockets[index].connected = true;
        }
        if (alive(process)) {
            model.processes[process].sent = true;
        }
    }

    void exit(int process) {
        add({processName(process), "exit"});
        for (const int held : std::set<int>(model.processes[process].sockets)) {
            model.release(process, held);
        }
        model.processes.erase(process);
    }

    // A socket that the test's datagrams (connections) can reach, -1 when there is none.
    int reachable() {
        std::vector<int> targets;
        for (const auto& [target, socket] : model.sockets) {
            if ((socket.kind == "udp" && (socket.bound || socket.sent)) || socket.listening) {
                targets.push_back(target);
            }
        }
        return targets.empty() ? -1 : draw.pick(targets);
    }

    // Any operation that fits.
    void noise() {
        if (model.processes.empty()) {
            return;
        }
        const int process = someProcess();
        const int index = socketOf(process);
        const int choice = draw.below(100);
        if (choice < 10) {
            if (model.sockets.size() < 10) {
                static const std::vector<std::string> kinds = {"udp", "udp", "udp", "tcp", "ping"};
                const auto& kind = draw.pick(kinds);
                const int made = makeSocket(process, kind, domainOf(kind), draw.chance(15));
                if (draw.chance(40)) {
                    reuse(process, made, draw.chance(60) ? "reuseaddr" : "reuseport");
                }
                if (draw.chance(60)) {
                    bindTo(process, made, draw.chance(45) ? "any" : address(model.sockets[made].domain),
                           draw.chance(85) ? port() : ":e");
                }
            }
        } else if (choice < 16) {
            if (index >= 0 && !model.sockets[index].bound) {
                bindTo(process, index, draw.chance(45) ? "any" : address(model.sockets[index].domain),
                       port());
            }
        } else if (choice < 21) {
            if (index >= 0 && model.sockets[index].kind != "tcp") {
                add({processName(process), "connect", socketName(index), destination(model.sockets[index])});
                model.sockets[index].connected = true;
            }
        } else if (choice < 40) {
            if (index >= 0 && !model.sockets[index].listening) {
                sendOn(process, index);
            }
        } else if (choice < 43) {
            if (index >= 0) {
                static const std::vector<std::string> options = {"device", "disconnect", "ring", "freebind"};
                const auto& option = draw.pick(options);
                add({processName(process), option, socketName(index)});
                if (option == "disconnect") {
                    model.sockets[index].connected = false;
                }
            }
        } else if (choice < 46) {
            if (index >= 0 && model.sockets[index].kind == "tcp" && !model.sockets[index].connected) {
                add({processName(process), "listen", socketName(index)});
                model.sockets[index].listening = true;
            }
        } else if (choice < 56) {
            if (index >= 0) {
                receiveOn(process, index);
            }
        } else if (choice < 68) {
            if (const int target = reachable(); target >= 0) {
                remoteTo(target);
                const int holder = someProcess();
                if (draw.chance(40) && model.processes[holder].sockets.count(target) != 0) {
                    receiveOn(holder, target);
                }
            }
        } else if (choice < 72) {
            if (index >= 0) {
                add({processName(process), "close", socketName(index)});
                model.release(process, index);
            }
        } else if (choice < 78) {
            if (model.processes.size() < 7) {
                const bool blocked = draw.chance(50);
                processRunning(blocked, true);
            }
        } else if (choice < 83) {
            const bool blocked =
                draw.chance(75) ? !model.processes[process].blocked : model.processes[process].blocked;
            add({processName(process), "exec", programName(blocked)});
            model.processes[process].blocked = blocked;
        } else if (choice < 85) {
            if (model.processes.size() > 2) {
                exit(process);
            }
        } else if (choice < 88) {
            add({processName(process), "unshare", draw.chance(50) ? "user" : "net"});
        } else if (choice < 93) {
            if (index >= 0) {
                const int other = someProcess();
                if (other != process && model.processes[other].sockets.count(index) == 0) {
                    handOver(process, other, index);
                    model.processes[other].sockets.insert(index);
                    ++model.sockets[index].holders;
                }
            }
        } else if (choice < 97) {
            add({"pause", std::to_string(10 * (1 + draw.below(30)))});
        } else {
            settle();
        }
    }

    Draw draw;
    Model model;
    Sequence sequence;
};

} // namespace

std::uint64_t mixed(std::uint64_t value) {
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

std::string Operation::text() const {
    std::string line;
    for (const auto& word : words) {
        line += (line.empty() ? "" : " ") + word;
    }
    return line;
}

Sequence parseSequence(const std::string& text) {
    Sequence sequence;
    std::string normalised = text;
    std::replace(normalised.begin(), normalised.end(), ';', '\n');
    std::istringstream lines(normalised);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        Operation operation;
        for (std::string word; words >> word;) {
            operation.words.push_back(word);
        }
        if (!operation.words.empty() && operation.words.front().front() != '#') {
            sequence.push_back(operation);
        }
    }
    return sequence;
}

std::string sequenceText(const Sequence& sequence, const std::string& separator) {
    std::string text;
    for (const auto& operation : sequence) {
        text += (text.empty() ? "" : separator) + operation.text();
    }
    return text;
}

Sequence generateSequence(std::uint64_t seed) {
    return Generator(mixed(seed)).run();
}

} // namespace halvern::testing::search
