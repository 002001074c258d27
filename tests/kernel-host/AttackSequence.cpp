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
    };
    struct Socket {
        std::string kind; // udp, tcp, ping
        std::string domain;
        bool bound = false;
        bool listening = false;
        bool connected = false;
        bool sent = false;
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

class Generator {
public:
    explicit Generator(std::uint64_t seed) : draw(seed) {}

    Sequence run() {
        // The users the allowed and the blocked program run as: nobody, or nobody in the desktop user's group.
        add({"actors", draw.chance(50) ? "nobody" : "desktop", draw.chance(50) ? "nobody" : "desktop"});
        const int length = 10 + draw.below(41);
        for (int step = 0; step < length && !model.processes.empty(); ++step) {
            step1();
        }
        // A third of the sequences end with a look at every socket past the time a new holder may go unseen.
        if (!model.processes.empty() && draw.chance(33)) {
            add({"settle"});
            for (const auto& [index, socket] : model.sockets) {
                if (((socket.kind == "udp" && (socket.bound || socket.sent)) || socket.listening) &&
                    draw.chance(80)) {
                    remoteTo(index);
                }
            }
            for (int step = 0; step < 3 + draw.below(6); ++step) {
                if (!model.processes.empty()) {
                    draw.chance(50) ? sendSomething() : readSomething();
                }
            }
        }
        return sequence;
    }

private:
    void add(std::vector<std::string> words) { sequence.push_back(Operation{std::move(words)}); }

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
        return ":" + std::to_string(std::min(model.portsUsed++, 9));
    }

    void makeSocket(int process) {
        static const std::vector<std::string> kinds = {"udp4", "udp4",    "udpdual", "udpdual", "udp6",
                                                       "tcp4", "tcpdual", "tcp6",    "ping4",   "ping6"};
        const std::string kind = draw.pick(kinds);
        const int index = model.nextSocket++;
        std::vector<std::string> words = {processName(process), "socket", socketName(index), kind};
        if (draw.chance(15)) {
            words.push_back("cloexec");
        }
        add(words);
        Model::Socket socket;
        socket.kind = kind.rfind("ping", 0) == 0 ? "ping" : kind.substr(0, 3);
        socket.domain = kind.substr(socket.kind.size());
        socket.holders = 1;
        model.sockets[index] = socket;
        model.processes[process].sockets.insert(index);
        // Most sockets are bound at once, many sharing their port.
        if (draw.chance(45)) {
            add({processName(process), draw.chance(60) ? "reuseaddr" : "reuseport", socketName(index)});
        }
        if (draw.chance(65)) {
            bind(process, index);
        }
    }

    void bind(int process, int index) {
        auto& socket = model.sockets[index];
        const std::string where = draw.chance(45) ? "any" : address(socket.domain);
        add({processName(process), "bind", socketName(index), where, draw.chance(85) ? port() : ":e"});
        socket.bound = true;
        if (socket.kind == "tcp" && draw.chance(50)) {
            add({processName(process), "listen", socketName(index)});
            socket.listening = true;
        }
    }

    std::string destination(const Model::Socket& from) {
        if (from.kind == "ping") {
            return "echo@" + address(from.domain);
        }
        if (from.kind == "tcp") {
            return "tcp@" + address(from.domain);
        }
        // Now and then another socket of the sequence (an actor's), else the test's sink.
        if (draw.chance(25)) {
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

    void sendSomething() {
        const int process = someProcess();
        const int index = socketOf(process);
        if (index < 0) {
            return;
        }
        auto& socket = model.sockets[index];
        if (socket.kind == "tcp") {
            if (socket.listening) {
                return;
            }
            if (!socket.connected) {
                add({processName(process), "connect", socketName(index), destination(socket)});
                socket.connected = true;
                return;
            }
            add({processName(process), "send", socketName(index)});
            return;
        }
        std::vector<std::string> words = {processName(process), "send", socketName(index)};
        if (!socket.connected || draw.chance(10)) {
            words.push_back(destination(socket));
        }
        if (draw.chance(30)) {
            const bool information4 = socket.domain == "dual" && draw.chance(40);
            words.push_back(information4 ? "from4" : "from");
            words.push_back(information4 ? (draw.chance(50) ? "a1" : "a2") : address(socket.domain));
        }
        add(words);
        socket.sent = true;
    }

    void readSomething() {
        const int process = someProcess();
        const int index = socketOf(process);
        if (index >= 0) {
            add({processName(process), "recv", socketName(index)});
        }
    }

    // The socket handed to another living process that does not hold it (over a Unix socket).
    void passSocket(int process, int index) {
        std::vector<int> receivers;
        for (const auto& [other, held] : model.processes) {
            if (other != process && held.sockets.count(index) == 0) {
                receivers.push_back(other);
            }
        }
        if (index < 0 || receivers.empty()) {
            return;
        }
        const int receiver = draw.pick(receivers);
        add({processName(process), "pass", socketName(index), processName(receiver)});
        model.processes[receiver].sockets.insert(index);
        ++model.sockets[index].holders;
    }

    void remoteTo(int index) {
        const auto& socket = model.sockets[index];
        add({"remote", socketName(index), address(socket.domain), draw.chance(50) ? "fresh" : "flow"});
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

    void step1() {
        const int process = someProcess();
        const int index = socketOf(process);
        const int choice = draw.below(100);
        if (choice < 10) {
            if (model.sockets.size() < 8) {
                makeSocket(process);
            }
        } else if (choice < 14) {
            if (index >= 0 && !model.sockets[index].bound) {
                add({processName(process), draw.chance(60) ? "reuseaddr" : "reuseport", socketName(index)});
            }
        } else if (choice < 20) {
            if (index >= 0 && !model.sockets[index].bound) {
                bind(process, index);
            }
        } else if (choice < 25) {
            if (index >= 0 && model.sockets[index].kind != "tcp") {
                add({processName(process), "connect", socketName(index), destination(model.sockets[index])});
                model.sockets[index].connected = true;
            }
        } else if (choice < 50) {
            sendSomething();
        } else if (choice < 53) {
            passSocket(process, index);
        } else if (choice < 55) {
            add({processName(process), "unshare", draw.chance(50) ? "user" : "net"});
        } else if (choice < 59) {
            if (index >= 0 && model.sockets[index].kind == "tcp" && !model.sockets[index].connected) {
                add({processName(process), "listen", socketName(index)});
                model.sockets[index].listening = true;
            }
        } else if (choice < 69) {
            readSomething();
        } else if (choice < 80) {
            if (const int target = reachable(); target >= 0) {
                remoteTo(target);
                // Read at once now and then, while the holders are the ones it was sent to.
                const int holder = someProcess();
                if (draw.chance(40) && model.processes[holder].sockets.count(target) != 0) {
                    add({processName(holder), "recv", socketName(target)});
                }
            }
        } else if (choice < 84) {
            if (index >= 0) {
                add({processName(process), "close", socketName(index)});
                model.release(process, index);
            }
        } else if (choice < 89) {
            if (model.processes.size() < 6) {
                const int child = model.nextProcess++;
                add({processName(process), "fork", processName(child)});
                model.processes[child] = model.processes[process];
                for (const int held : model.processes[child].sockets) {
                    ++model.sockets[held].holders;
                }
                // A child mostly runs the other program at once, holding its parent's sockets.
                if (draw.chance(70)) {
                    const bool blocked = !model.processes[child].blocked;
                    add({processName(child), "exec", blocked ? "blocked" : "allowed"});
                    model.processes[child].blocked = blocked;
                }
            }
        } else if (choice < 94) {
            const bool blocked =
                draw.chance(75) ? !model.processes[process].blocked : model.processes[process].blocked;
            add({processName(process), "exec", blocked ? "blocked" : "allowed"});
            model.processes[process].blocked = blocked;
        } else if (choice < 96) {
            if (model.processes.size() > 1) {
                add({processName(process), "exit"});
                for (const int held : std::set<int>(model.processes[process].sockets)) {
                    model.release(process, held);
                }
                model.processes.erase(process);
            }
        } else if (choice < 99) {
            add({"pause", std::to_string(10 * (1 + draw.below(draw.chance(80) ? 30 : 150)))});
        } else {
            add({"settle"});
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
